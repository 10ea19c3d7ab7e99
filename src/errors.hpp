#pragma once
// The one error value of the program and the conversions that turn a facility's failure into it.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vandrel {

// One human-readable text and nothing else. Thrown by every fallible operation.
struct InstallerError : std::exception {
    std::string message;

    explicit InstallerError(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
    bool operator==(const InstallerError& other) const { return message == other.message; }
};

// An operating-system failure: its error number, the kind that number falls into, the system's
// message and, where known, the path it concerned.
InstallerError from_io_error(int errnum, const std::optional<std::filesystem::path>& path = std::nullopt);
InstallerError from_io_error(const std::error_code& code,
                             const std::optional<std::filesystem::path>& path = std::nullopt);
InstallerError from_io_error(const std::filesystem::filesystem_error& failure);
// A failure raised inside a library rather than by the system: its kind and the library's wording.
InstallerError from_io_error(std::string_view kind, std::string_view message);
// The name of the kind that an error number falls into ("NotFound", "PermissionDenied", ...).
std::string io_error_kind(int errnum);
// The rendering that from_io_error gives, for embedding into another facility's rendering.
std::string render_io_error(int errnum, const std::optional<std::filesystem::path>& path = std::nullopt);

// The JSON reader or writer used directly: its message with the line and column where it stopped
// (both 0 for a writer).
InstallerError from_json_error(std::string_view message, std::size_t line, std::size_t column);

// The HTTP client, including the decoding of a response body.
enum class HttpFailureKind { Builder, Request, Redirect, Status, Body, Decode };
InstallerError from_http_error(HttpFailureKind kind, std::optional<std::string_view> url, std::string_view cause);

// The ZIP reader and writer.
enum class ZipFailureKind { Io, InvalidArchive, UnsupportedArchive, FileNotFound };
InstallerError from_zip_error(ZipFailureKind kind, std::string_view detail = {});

// The window shell: its name for what failed and the underlying failure.
InstallerError from_window_error(std::string_view what, std::string_view cause);

// Removing a leading folder from a path that does not begin with it.
InstallerError from_strip_prefix_error();

}  // namespace vandrel
