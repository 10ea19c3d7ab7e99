/*
 * Turns failures from the system, JSON, HTTP, ZIP and window layers into InstallerError values
 * whose message is a one-piece description of the form "Kind { field: value, ... }". The system
 * error overloads all end in render_io_error, so an error number reads the same whichever way it
 * arrived. These functions return the error and leave throwing to the caller.
 */
#include "errors.hpp"

#include <cerrno>
#include <cstring>

#include "platform/text.hpp"

namespace vandrel {

// Gives only a readable name, and several numbers may share one; the code printed beside it tells
// them apart. On Linux EWOULDBLOCK equals EAGAIN and ENOTSUP equals EOPNOTSUPP, so adding either
// as a further case would not compile.
std::string io_error_kind(int errnum) {
    switch (errnum) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case ENOSPC: return "StorageFull";
        case EDQUOT: return "FilesystemQuotaExceeded";
        case EFBIG: return "FileTooLarge";
        case EPIPE: return "BrokenPipe";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case ENAMETOOLONG: return "InvalidFilename";
        case ELOOP: return "FilesystemLoop";
        case EBUSY: return "ResourceBusy";
        case ETXTBSY: return "ExecutableFileBusy";
        case EXDEV: return "CrossesDevices";
        case EMLINK: return "TooManyLinks";
        case ENOMEM: return "OutOfMemory";
        case EAGAIN: return "WouldBlock";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ETIMEDOUT: return "TimedOut";
        case ENOEXEC: return "InvalidData";
        case ENOSYS:
        case EOPNOTSUPP: return "Unsupported";
        default: return "Uncategorized";
    }
}

// ENOENT for the path "a" starts as "Os { code: 2, kind: NotFound, message: " on Linux, followed
// by the quoted system text and path. Without a path that field is left out entirely.
std::string render_io_error(int errnum, const std::optional<std::filesystem::path>& path) {
    std::string out = "Os { code: " + std::to_string(errnum) + ", kind: " + io_error_kind(errnum) +
                      ", message: " + text::quoted_value(std::strerror(errnum));
    // A path is bounded by the system already, and cutting it would hide which file failed.
    if (path) out += ", path: " + text::quoted_whole(path->string());
    out += " }";
    return out;
}

InstallerError from_io_error(int errnum, const std::optional<std::filesystem::path>& path) {
    return InstallerError(render_io_error(errnum, path));
}

// Only the number is kept and read as an errno value, so the code must come from a category that
// uses those, as the file system library's does on Linux.
InstallerError from_io_error(const std::error_code& code, const std::optional<std::filesystem::path>& path) {
    return from_io_error(code.value(), path);
}

// Only the first path is reported; the second one of a two-path operation such as a rename is
// dropped. An empty first path counts as none.
InstallerError from_io_error(const std::filesystem::filesystem_error& failure) {
    std::optional<std::filesystem::path> path;
    if (!failure.path1().empty()) path = failure.path1();
    return from_io_error(failure.code(), path);
}

// For failures without an error number. `kind` is inserted as it stands, so callers pass a plain
// word such as "InvalidData".
InstallerError from_io_error(std::string_view kind, std::string_view message) {
    return InstallerError("Custom { kind: " + std::string(kind) + ", error: " + text::quoted_value(message) + " }");
}

InstallerError from_json_error(std::string_view message, std::size_t line, std::size_t column) {
    return InstallerError("JsonError { message: " + text::quoted_whole(message) + ", line: " + std::to_string(line) +
                          ", column: " + std::to_string(column) + " }");
}

namespace {
const char* http_kind_name(HttpFailureKind kind) {
    switch (kind) {
        case HttpFailureKind::Builder: return "Builder";
        case HttpFailureKind::Request: return "Request";
        case HttpFailureKind::Redirect: return "Redirect";
        case HttpFailureKind::Status: return "Status";
        case HttpFailureKind::Body: return "Body";
        case HttpFailureKind::Decode: return "Decode";
    }
    // Reached only by a value outside the enumeration. Having no default case lets the compiler
    // warn when a new kind is not handled above.
    return "Request";
}
}  // namespace

InstallerError from_http_error(HttpFailureKind kind, std::optional<std::string_view> url, std::string_view cause) {
    std::string out = "HttpError { kind: ";
    out += http_kind_name(kind);
    if (url) out += ", url: " + text::quoted_value(*url);
    out += ", source: " + text::quoted_whole(cause) + " }";
    return InstallerError(std::move(out));
}

// The Io detail goes in without quotes, unlike the other messages. A missing entry carries no
// field but its kind, so `detail` is ignored there.
InstallerError from_zip_error(ZipFailureKind kind, std::string_view detail) {
    switch (kind) {
        case ZipFailureKind::Io: return InstallerError("ZipError { kind: Io, source: " + std::string(detail) + " }");
        case ZipFailureKind::InvalidArchive:
            return InstallerError("ZipError { kind: InvalidArchive, message: " + text::quoted_whole(detail) + " }");
        case ZipFailureKind::UnsupportedArchive:
            return InstallerError("ZipError { kind: UnsupportedArchive, message: " + text::quoted_whole(detail) + " }");
        case ZipFailureKind::FileNotFound: break;
    }
    return InstallerError("ZipError { kind: FileNotFound }");
}

InstallerError from_window_error(std::string_view what, std::string_view cause) {
    return InstallerError("WindowError { kind: " + std::string(what) + ", source: " + text::quoted_whole(cause) + " }");
}

InstallerError from_strip_prefix_error() { return InstallerError("StripPrefixError { message: \"prefix not found\" }"); }

}  // namespace vandrel
