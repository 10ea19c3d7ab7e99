#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "errors.hpp"

namespace vandrel::platform {

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string path_text(const fs::path& path) {
    const std::string& s = path.native();
    return is_valid_utf8(s) ? s : std::string("<not representable>");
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
    if (!S_ISDIR(st.st_mode)) throw from_io_error(ENOTDIR, path);
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) throw from_io_error(ec, path);
}

void remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) throw from_io_error(errno, path);
}

int write_to_fd(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

namespace {
void write_all(int fd, const char* data, size_t size, const fs::path& path) {
    if (int err = write_to_fd(fd, std::string_view(data, size))) {
        ::close(fd);
        throw from_io_error(err, path);
    }
}

void write_new(const fs::path& path, const char* data, size_t size, int flags, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
    if (fd < 0) throw from_io_error(errno, path);
    write_all(fd, data, size, path);
    if (::close(fd) != 0) throw from_io_error(errno, path);
}
}  // namespace

void write_file(const fs::path& path, std::string_view data) {
    write_new(path, data.data(), data.size(), O_TRUNC, 0666);
}

void write_file(const fs::path& path, std::span<const unsigned char> data) {
    write_new(path, reinterpret_cast<const char*>(data.data()), data.size(), O_TRUNC, 0666);
}

void write_file_atomic(const fs::path& path, std::string_view data) {
    struct stat st{};
    mode_t mode = 0666;
    bool keep_mode = ::stat(path.c_str(), &st) == 0;
    if (keep_mode) mode = st.st_mode & 07777;

    std::random_device rd;
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = path;
        temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) throw from_io_error(errno, temp);
    }
    if (fd < 0) throw from_io_error(EEXIST, temp);
    try {
        write_all(fd, data.data(), data.size(), temp);
        if (::fsync(fd) != 0) {
            int err = errno;
            ::close(fd);
            throw from_io_error(err, temp);
        }
        // Without an old file the new one gets the usual 0666 less the umask.
        if (!keep_mode) {
            mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        if (::fchmod(fd, mode) != 0) {
            int err = errno;
            ::close(fd);
            throw from_io_error(err, temp);
        }
        if (::close(fd) != 0) throw from_io_error(errno, temp);
        if (::rename(temp.c_str(), path.c_str()) != 0) throw from_io_error(errno, path);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

void replace_file(const fs::path& path, std::string_view data) {
    fs::path parent = path.parent_path();
    if (!parent.empty()) {
        struct stat st{};
        if (::stat(parent.c_str(), &st) != 0) {
            if (errno != ENOENT) throw from_io_error(errno, parent);
            create_dir_all(parent);
        }
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) remove_file(path);
    write_new(path, data.data(), data.size(), O_TRUNC, 0666);
}

std::string read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw from_io_error(errno, path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw from_io_error(err, path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

void check_safe_name(std::string_view name, std::string_view what) {
    bool unsafe = name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (unsafe) {
        throw InstallerError("Refusing to use " + std::string(what) + " " + quote_text(name) +
                             " as a file name: it must not be empty, \".\" or \"..\", nor hold \"/\", \"\\\" or a NUL character");
    }
}

}  // namespace vandrel::platform
