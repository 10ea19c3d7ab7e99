#pragma once
// File and folder work with the program's failure texts: every operating-system failure becomes
// from_io_error with the error number and the path it concerned.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vandrel::platform {

namespace fs = std::filesystem;

bool is_valid_utf8(std::string_view text);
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
// Removes a folder with everything inside it.
void remove_dir_all(const fs::path& path);
// Removes one file (not a folder).
void remove_file(const fs::path& path);

// Creates or truncates the file (0666 before the umask) and writes all bytes.
void write_file(const fs::path& path, std::string_view data);
void write_file(const fs::path& path, std::span<const unsigned char> data);
// Writes the file by way of a temporary file in the same folder that is renamed over it, so the
// old content stays whole until the new one is complete. Keeps the old file's permission bits.
void write_file_atomic(const fs::path& path, std::string_view data);
// The download rule: create missing parents, remove an existing file, then write anew.
void replace_file(const fs::path& path, std::string_view data);

std::string read_file(const fs::path& path);

// Writes every byte to the descriptor, resuming after interruptions and short writes.
// Gives 0, or the errno of the write that failed.
int write_to_fd(int fd, std::string_view data);

// Refuses a name from outside that is to become one folder, file or archive entry name: empty,
// "." or "..", or holding "/", "\\" or NUL. `what` names it in the message ("version id", ...).
void check_safe_name(std::string_view name, std::string_view what);

}  // namespace vandrel::platform
