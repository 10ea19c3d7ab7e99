#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "errors.hpp"
#include "platform/text.hpp"

namespace vandrel::platform {

std::string path_text(const fs::path& path) {
    const std::string& s = path.native();
    return text::is_valid_utf8(s) ? s : std::string("<not representable>");
}

bool exists_checked(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw from_io_error(errno, path);
}

bool metadata_readable(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void create_dir_all(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw from_io_error(ec, path);
}

fs::path canonical(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) throw from_io_error(ec, path);
    return out;
}

void remove_dir_all(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) throw from_io_error(errno, path);
    if (S_ISLNK(st.st_mode)) return remove_file(path);
    if (!S_ISDIR(st.st_mode)) throw from_io_error(ENOTDIR, path);
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) throw from_io_error(ec, path);
}

void remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) throw from_io_error(errno, path);
}

int write_to_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) return errno;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

AtomicFile::AtomicFile(fs::path path, Sync sync) : path_(std::move(path)), sync_(sync) {
    struct stat st{};
    // A replaced file keeps its permission bits; the temporary file never has more than they give.
    keep_mode_ = ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    mode_ = keep_mode_ ? (st.st_mode & 07777) : 0666;
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp_ = path_;
        temp_ += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
        fd_.reset(retry_eintr([&] { return ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_ & 0666); }));
        if (fd_) return;
        if (errno != EEXIST) throw from_io_error(errno, path_);
    }
    throw from_io_error(EEXIST, path_);
}

AtomicFile::~AtomicFile() {
    if (committed_ || temp_.empty()) return;
    fd_.reset();
    ::unlink(temp_.c_str());
}

void AtomicFile::write(std::string_view data) {
    if (int err = write_to_fd(fd_.get(), data)) throw from_io_error(err, path_);
}

void AtomicFile::commit() {
    if (sync_ == Sync::Yes && retry_eintr([&] { return ::fsync(fd_.get()); }) != 0) throw from_io_error(errno, path_);
    // The umask may have taken bits that the replaced file had.
    if (keep_mode_ && ::fchmod(fd_.get(), mode_) != 0) throw from_io_error(errno, path_);
    // A failed close can be the first report of a full disk (on network file systems above all).
    if (int err = fd_.close()) throw from_io_error(err, path_);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) throw from_io_error(errno, path_);
    committed_ = true;
}

void write_file_atomic(const fs::path& path, std::string_view data, AtomicFile::Sync sync) {
    AtomicFile file(path, sync);
    file.write(data);
    file.commit();
}

void create_parent_dirs(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return;
    struct stat st{};
    if (::stat(parent.c_str(), &st) == 0) return;
    if (errno != ENOENT) throw from_io_error(errno, parent);
    create_dir_all(parent);
}

FileLock::FileLock(const fs::path& path)
    : fd_(retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); })) {
    if (!fd_) throw from_io_error(errno, path);
    if (retry_eintr([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0) throw from_io_error(errno, path);
}

std::string read_file(const fs::path& path) {
    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) throw from_io_error(errno, path);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n < 0) throw from_io_error(errno, path);
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

void check_safe_name(std::string_view name, std::string_view what) {
    bool unsafe = name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (unsafe) {
        throw InstallerError("Refusing to use " + std::string(what) + " " + text::quoted_value(name) +
                             " as a file name: it must not be empty, \".\" or \"..\", nor hold \"/\", \"\\\" or a NUL character");
    }
}

}  // namespace vandrel::platform
