#pragma once
// File and folder work with the program's failure texts: every operating-system failure becomes
// from_io_error with the error number and the path it concerned.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"

namespace vandrel::platform {

namespace fs = std::filesystem;

// A path as text for messages: itself when valid UTF-8, else "<not representable>".
std::string path_text(const fs::path& path);

// Whether something exists at the path (links not followed). A failed test is thrown.
bool exists_checked(const fs::path& path);
// Whether the path's metadata can be read (links followed); any failure counts as "no".
bool metadata_readable(const fs::path& path);

// An owner and a group to give to what a run creates.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const Owner&) const = default;
};

// The owner of what a run creates in `target`, when there is one to give: when this process runs
// as root and the target folder belongs to another user, that folder's owner and group, so that a
// run with sudo in a user's folder leaves nothing that the user can no longer change. A target
// that does not exist yet counts as the nearest folder above it that does, since the run creates
// it there.
std::optional<Owner> creation_owner_for(const fs::path& target);

// What one installation creates, for the run's duration: the owner that creation_owner_for gives
// its target, and the folders it made. While a scope stands, every folder that create_dir_all,
// create_parent_dirs and create_temporary_dir make, every file that an AtomicFile commits (but one
// that keeps a replaced file's owner) and a lock file that FileLock creates get that owner, on
// whatever thread they are made (downloads are written on the network thread). The process runs
// one installation at a time; a scope made while another stands takes over until it goes.
class CreationScope {
public:
    explicit CreationScope(const fs::path& target);
    ~CreationScope();
    CreationScope(const CreationScope&) = delete;
    CreationScope& operator=(const CreationScope&) = delete;

    const std::optional<Owner>& owner() const { return owner_; }
    // Removes each folder made in the scope that is empty now, deepest first: what a failed run
    // leaves of the folders it made for files that never came. A folder that was there before the
    // run, or that holds anything, stays. Failures are dropped, since this tidies up after a
    // failure that is being reported.
    void remove_empty_folders() noexcept;

private:
    friend struct ScopeAccess;  // the primitives that create, in fs.cpp
    std::optional<Owner> owner_;
    std::vector<fs::path> created_;  // guarded by the scopes' one mutex
    CreationScope* previous_ = nullptr;
};

// Creates the folder and all missing parents (0777 before the umask); an existing folder is fine.
// The folders it makes count as created in the current CreationScope.
void create_dir_all(const fs::path& path);
// The canonical absolute path (links resolved).
fs::path canonical(const fs::path& path);
// Removes a folder with everything inside it. A symbolic link in its place is removed itself,
// never what it points to; anything else that is no folder fails with ENOTDIR.
void remove_dir_all(const fs::path& path);
// Removes one file (not a folder).
void remove_file(const fs::path& path);

// Creates a folder (0777 before the umask) in `folder` under a temporary name, ".vandrel-" and 8
// random letters and digits, and gives its path.
fs::path create_temporary_dir(const fs::path& folder);

// A file that appears under its name only when it is complete. Its bytes go to a file without a
// name in the destination's folder (O_TMPFILE), which the kernel frees with its last descriptor,
// so that a process killed while writing leaves nothing. commit() links it in under a temporary
// name and renames that over the path. Where the file system refuses unnamed files, or
// /proc/self/fd is missing, the bytes go to a file of a temporary name instead, created
// exclusively. Until the commit an old file at the path stays as it was; a file that is not
// committed is removed when the object goes away, so a failure leaves the old file or no file,
// never a partial one. Failures are thrown as from_io_error naming the final path.
class AtomicFile {
public:
    // Whether commit() flushes the bytes to the disk before the rename.
    enum class Sync { No, Yes };
    // The committed file's permission bits and owner: those of a new file (0666 less the umask,
    // owned as the current CreationScope says), or those of the file it replaces, for a file that
    // the user may have locked down. A replaced file's owner and group are kept wherever the
    // process may set them.
    enum class Mode { New, KeepReplaced };

    // Creates the temporary file; the parent folder must exist.
    explicit AtomicFile(fs::path path, Sync sync = Sync::No, Mode mode = Mode::New);
    AtomicFile(AtomicFile&&) noexcept = default;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    const fs::path& path() const { return path_; }
    // Where the bytes written so far can be opened for reading before the commit; empty after it.
    const fs::path& body_path() const { return body_path_; }
    // The temporary file's descriptor (open for reading and writing), for writers that take one.
    int fd() const { return fd_.get(); }

    void write(std::string_view data);
    // Makes the file visible under its name. Once it has returned the object owns nothing.
    void commit();

private:
    fs::path path_;
    fs::path folder_;
    fs::path named_;      // the temporary file's name; empty while it has none
    fs::path body_path_;
    UniqueFd fd_;
    Sync sync_;
    bool keep_mode_ = false;
    unsigned mode_ = 0;
    Owner replaced_owner_;
    bool committed_ = false;
};

// The whole file written through an AtomicFile.
void write_file_atomic(const fs::path& path, std::string_view data, AtomicFile::Sync sync = AtomicFile::Sync::Yes,
                       AtomicFile::Mode mode = AtomicFile::Mode::New);

namespace detail {
// Makes every AtomicFile made from now on take a named temporary file, as where unnamed ones are
// refused: for the tests of that way.
void force_named_temporaries(bool on);
}  // namespace detail

// An advisory lock (flock) on the file at `path`, which is created when missing, held from
// construction to destruction. A second holder waits until the first lets go; `before_waiting` is
// called first, only when the lock is held by somebody else. It guards only against programs that
// take the same lock; the file itself is left in place, since removing it would let a waiter and a
// newcomer lock two different files. A link at the path is never followed (the lock would be taken,
// or a file created, wherever it points), and neither it nor anything else but a regular file is
// used. Failures are thrown as from_io_error, and a link or other kind of file as an error that
// says so.
class FileLock {
public:
    explicit FileLock(const fs::path& path, const std::function<void()>& before_waiting = {});

private:
    UniqueFd fd_;
};

std::string read_file(const fs::path& path);
// The whole file when it is a regular one; anything else (a FIFO, a device, a folder) gives
// nothing, without blocking on it or reading it without end. Other failures are thrown.
std::optional<std::string> read_regular_file(const fs::path& path);

// Writes every byte to the descriptor, resuming after interruptions and short writes.
// Gives 0, or the errno of the write that failed.
int write_to_fd(int fd, std::string_view data);

// Creates the folder that holds `path` with its missing parents, unless it is there already.
void create_parent_dirs(const fs::path& path);

// Refuses a name from outside that is to become one folder, file or archive entry name: empty,
// "." or "..", or holding "/", "\\" or NUL. `what` names it in the message ("version id", ...).
void check_safe_name(std::string_view name, std::string_view what);

}  // namespace vandrel::platform
