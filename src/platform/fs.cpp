#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

namespace {

std::atomic<bool> named_temporaries_forced{false};

// An unnamed file is linked in through its /proc/self/fd entry, the one way that needs no privilege.
bool unnamed_files_linkable() {
    static const bool proc_fd = ::access("/proc/self/fd", F_OK) == 0;
    return proc_fd && !named_temporaries_forced;
}

// A short name for a temporary sibling: ".vandrel-" and 8 random letters and digits. Its length
// is fixed, so it fits in any folder that holds the name it stands in for.
std::string temporary_name() {
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
    std::string name = ".vandrel-";
    for (int i = 0; i < 8; ++i) name += ALPHABET[pick(random)];
    return name;
}

// Calls `create` with fresh temporary names in `folder` until one is not taken, and gives the name
// it took. Any failure but a taken name is thrown, naming `shown`.
template <class Create>
fs::path claim_temporary_name(const fs::path& folder, const fs::path& shown, Create create) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path name = folder / temporary_name();
        if (create(name)) return name;
        if (errno != EEXIST) throw from_io_error(errno, shown);
    }
    throw from_io_error(EEXIST, shown);
}

}  // namespace

namespace detail {
void force_named_temporaries(bool on) { named_temporaries_forced = on; }
}  // namespace detail

fs::path create_temporary_dir(const fs::path& folder) {
    return claim_temporary_name(folder, folder, [](const fs::path& name) { return ::mkdir(name.c_str(), 0777) == 0; });
}

AtomicFile::AtomicFile(fs::path path, Sync sync, Mode mode)
    : path_(std::move(path)), folder_(path_.has_parent_path() ? path_.parent_path() : fs::path(".")), sync_(sync) {
    struct stat st{};
    keep_mode_ = mode == Mode::KeepReplaced && ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    mode_ = keep_mode_ ? (st.st_mode & 07777) : 0666;
    // Until the commit the file never has more permission bits than the one it replaces.
    const mode_t create_mode = mode_ & 0666;
    if (unnamed_files_linkable()) {
        fd_.reset(retry_eintr([&] { return ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, create_mode); }));
        if (fd_) {
            body_path_ = "/proc/self/fd/" + std::to_string(fd_.get());
            return;
        }
        // EOPNOTSUPP: a file system without unnamed files; EISDIR: a kernel without them.
        if (errno != EOPNOTSUPP && errno != EISDIR) throw from_io_error(errno, path_);
    }
    named_ = claim_temporary_name(folder_, path_, [&](const fs::path& name) {
        fd_.reset(retry_eintr([&] { return ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, create_mode); }));
        return static_cast<bool>(fd_);
    });
    body_path_ = named_;
}

AtomicFile::~AtomicFile() {
    if (committed_) return;
    fd_.reset();
    if (!named_.empty()) ::unlink(named_.c_str());
}

void AtomicFile::write(std::string_view data) {
    if (int err = write_to_fd(fd_.get(), data)) throw from_io_error(err, path_);
}

void AtomicFile::commit() {
    if (sync_ == Sync::Yes && retry_eintr([&] { return ::fsync(fd_.get()); }) != 0) throw from_io_error(errno, path_);
    // The umask may have taken bits that the replaced file had.
    if (keep_mode_ && ::fchmod(fd_.get(), mode_) != 0) throw from_io_error(errno, path_);
    if (named_.empty()) {
        // The name under which an unnamed file waits for the rename; from here on the destructor
        // removes it again.
        named_ = claim_temporary_name(folder_, path_, [&](const fs::path& name) {
            return ::linkat(AT_FDCWD, body_path_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        });
    }
    // A failed close can be the first report of a full disk (on network file systems above all).
    if (int err = fd_.close()) throw from_io_error(err, path_);
    if (::rename(named_.c_str(), path_.c_str()) != 0) throw from_io_error(errno, path_);
    committed_ = true;
    named_.clear();
    body_path_.clear();
}

void write_file_atomic(const fs::path& path, std::string_view data, AtomicFile::Sync sync, AtomicFile::Mode mode) {
    AtomicFile file(path, sync, mode);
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
