#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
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

namespace {

std::mutex scope_mutex;
CreationScope* active_scope = nullptr;  // guarded by scope_mutex

// A file system that cannot hold the owner (one that maps every owner, or a user namespace without
// the id) leaves the file as it is: the installation is not failed for it.
bool owner_not_settable(int err) { return err == EPERM || err == EINVAL || err == EOPNOTSUPP; }

void give_to(int fd, const Owner& owner, const fs::path& shown) {
    if (::fchown(fd, owner.uid, owner.gid) != 0 && !owner_not_settable(errno)) throw from_io_error(errno, shown);
}

void give_to(const fs::path& path, const Owner& owner) {
    if (::lchown(path.c_str(), owner.uid, owner.gid) != 0 && !owner_not_settable(errno)) throw from_io_error(errno, path);
}

// The replaced file's owner and group as far as this process may set them: a process that may
// not give a file away can still keep a group that it belongs to.
void keep_owner(int fd, const Owner& owner, const fs::path& shown) {
    if (::fchown(fd, owner.uid, owner.gid) == 0) return;
    if (!owner_not_settable(errno)) throw from_io_error(errno, shown);
    if (::fchown(fd, static_cast<uid_t>(-1), owner.gid) != 0 && !owner_not_settable(errno))
        throw from_io_error(errno, shown);
}

}  // namespace

// What the creating primitives ask of the scope that stands, from any thread.
struct ScopeAccess {
    static std::optional<Owner> owner() {
        const std::lock_guard guard(scope_mutex);
        return active_scope ? active_scope->owner_ : std::nullopt;
    }
    // Records a folder that was just made, and gives it to the run's owner.
    static void made_folder(const fs::path& path) {
        std::optional<Owner> owner;
        {
            const std::lock_guard guard(scope_mutex);
            if (!active_scope) return;
            active_scope->created_.push_back(path);
            owner = active_scope->owner_;
        }
        if (owner) give_to(path, *owner);
    }
};

std::optional<Owner> creation_owner_for(const fs::path& target) {
    if (::geteuid() != 0) return std::nullopt;
    fs::path folder = target.empty() ? fs::path(".") : target;
    struct stat st{};
    while (::stat(folder.c_str(), &st) != 0) {
        // Anything but a missing folder makes the run fail there anyway.
        if (errno != ENOENT) return std::nullopt;
        fs::path parent = folder.parent_path();
        if (parent.empty()) parent = ".";
        if (parent == folder) return std::nullopt;
        folder = std::move(parent);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid == ::geteuid()) return std::nullopt;
    return Owner{st.st_uid, st.st_gid};
}

CreationScope::CreationScope(const fs::path& target) : owner_(creation_owner_for(target)) {
    const std::lock_guard guard(scope_mutex);
    previous_ = active_scope;
    active_scope = this;
}

CreationScope::~CreationScope() {
    const std::lock_guard guard(scope_mutex);
    if (active_scope == this) active_scope = previous_;
}

void CreationScope::remove_empty_folders() noexcept {
    std::vector<fs::path> folders;
    {
        const std::lock_guard guard(scope_mutex);
        folders.swap(created_);
    }
    // A folder's path is its parent's and one more name, so more separators is deeper. Sorting by
    // that, not by the order of creation, holds when two threads made a parent and its child.
    const auto depth = [](const fs::path& path) { return std::count(path.native().begin(), path.native().end(), '/'); };
    std::sort(folders.begin(), folders.end(), [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
    // rmdir takes only an empty folder; one that holds anything stays.
    for (const fs::path& folder : folders) ::rmdir(folder.c_str());
}

void create_dir_all(const fs::path& path) {
    // The missing folders, deepest first, found by walking up to the first one that is there.
    std::vector<fs::path> missing;
    fs::path folder = path;
    struct stat st{};
    while (::stat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) throw from_io_error(errno, path);
        missing.push_back(folder);
        fs::path parent = folder.parent_path();
        if (parent.empty() || parent == folder) break;
        folder = std::move(parent);
    }
    if (missing.empty() && !S_ISDIR(st.st_mode)) throw from_io_error(ENOTDIR, path);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) {
            ScopeAccess::made_folder(*it);
            continue;
        }
        const int err = errno;
        // Made meanwhile by another download into the same folder, or a name spelled twice ("a/b/").
        if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw from_io_error(err, *it);
    }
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
    fs::path made =
        claim_temporary_name(folder, folder, [](const fs::path& name) { return ::mkdir(name.c_str(), 0777) == 0; });
    ScopeAccess::made_folder(made);
    return made;
}

AtomicFile::AtomicFile(fs::path path, Sync sync, Mode mode)
    : path_(std::move(path)), folder_(path_.has_parent_path() ? path_.parent_path() : fs::path(".")), sync_(sync) {
    struct stat st{};
    keep_mode_ = mode == Mode::KeepReplaced && ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    mode_ = keep_mode_ ? (st.st_mode & 07777) : 0666;
    if (keep_mode_) replaced_owner_ = Owner{st.st_uid, st.st_gid};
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
    // The owner before the mode: a change of owner may clear bits. The umask may have taken bits
    // that the replaced file had. Both are set before the file has a name, so it never appears
    // with the wrong ones.
    if (keep_mode_) {
        keep_owner(fd_.get(), replaced_owner_, path_);
        if (::fchmod(fd_.get(), mode_) != 0) throw from_io_error(errno, path_);
    } else if (const auto owner = ScopeAccess::owner()) {
        give_to(fd_.get(), *owner, path_);
    }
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

namespace {

InstallerError lock_file_refused(const fs::path& path, std::string_view why) {
    return InstallerError("Refusing to use the lock file " + text::quoted_whole(path.native()) + ": " + std::string(why));
}

// Opens the lock file, or creates it, without following a link at its name. Non-blocking, so that
// a FIFO put there cannot hold the open up. A file that this call creates goes to the run's owner.
UniqueFd open_lock_file(const fs::path& path) {
    constexpr int FLAGS = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < 16; ++attempt) {
        UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), FLAGS); }));
        if (fd) return fd;
        if (errno == ENOENT) {
            // Exclusive, so that a dangling link made meanwhile is refused instead of followed.
            fd.reset(retry_eintr([&] { return ::open(path.c_str(), FLAGS | O_CREAT | O_EXCL, 0666); }));
            if (fd) {
                if (const auto owner = ScopeAccess::owner()) give_to(fd.get(), *owner, path);
                return fd;
            }
            if (errno == EEXIST) continue;  // made meanwhile: open that one
        }
        const int err = errno;
        struct stat st{};
        if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw lock_file_refused(path, "it is a symbolic link, which is not followed");
        throw from_io_error(err, path);
    }
    throw from_io_error(EEXIST, path);
}

// Reads to the end of an open descriptor.
std::string read_all(int fd, const fs::path& path) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n < 0) throw from_io_error(errno, path);
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

FileLock::FileLock(const fs::path& path, const std::function<void()>& before_waiting) : fd_(open_lock_file(path)) {
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) throw from_io_error(errno, path);
    if (!S_ISREG(st.st_mode)) throw lock_file_refused(path, "it is not a regular file");
    // Tried without waiting first, so that a wait is announced before it begins.
    if (retry_eintr([&] { return ::flock(fd_.get(), LOCK_EX | LOCK_NB); }) == 0) return;
    if (errno != EWOULDBLOCK) throw from_io_error(errno, path);
    if (before_waiting) before_waiting();
    if (retry_eintr([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0) throw from_io_error(errno, path);
}

std::string read_file(const fs::path& path) {
    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) throw from_io_error(errno, path);
    return read_all(fd.get(), path);
}

std::optional<std::string> read_regular_file(const fs::path& path) {
    // Opened without blocking, which a FIFO would do until a writer came, and judged on the
    // descriptor that is read from, so that nothing can be swapped in between.
    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (!fd) throw from_io_error(errno, path);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) throw from_io_error(errno, path);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return read_all(fd.get(), path);
}

void check_safe_name(std::string_view name, std::string_view what) {
    bool unsafe = name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (unsafe) {
        throw InstallerError("Refusing to use " + std::string(what) + " " + text::quoted_value(name) +
                             " as a file name: it must not be empty, \".\" or \"..\", nor hold \"/\", \"\\\" or a NUL character");
    }
}

}  // namespace vandrel::platform
