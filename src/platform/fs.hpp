#pragma once
// File and folder work with the program's failure texts: every operating-system failure becomes
// from_io_error with the error number and the path it concerned.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace vandrel::platform {

namespace fs = std::filesystem;

// A path as text for messages: itself when valid UTF-8, else "<not representable>".
std::string path_text(const fs::path& path);

// Whether something exists at the path (links not followed). A failed test is thrown.
bool exists_checked(const fs::path& path);
// Whether the path's metadata can be read (links followed); any failure counts as "no".
bool metadata_readable(const fs::path& path);

// Creates the folder and all missing parents (0777 before the umask); an existing folder is fine.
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
    // The committed file's permission bits: those of a new file (0666 less the umask), or those of
    // the file it replaces, for a file that the user may have locked down.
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
// construction to destruction. A second holder waits until the first lets go. It guards only
// against programs that take the same lock; the file itself is left in place, since removing it
// would let a waiter and a newcomer lock two different files. Failures are thrown as from_io_error.
class FileLock {
public:
    explicit FileLock(const fs::path& path);

private:
    UniqueFd fd_;
};

std::string read_file(const fs::path& path);

// Writes every byte to the descriptor, resuming after interruptions and short writes.
// Gives 0, or the errno of the write that failed.
int write_to_fd(int fd, std::string_view data);

// Creates the folder that holds `path` with its missing parents, unless it is there already.
void create_parent_dirs(const fs::path& path);

// Refuses a name from outside that is to become one folder, file or archive entry name: empty,
// "." or "..", or holding "/", "\\" or NUL. `what` names it in the message ("version id", ...).
void check_safe_name(std::string_view name, std::string_view what);

}  // namespace vandrel::platform
