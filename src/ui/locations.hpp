#pragma once
// Default install folders: the official launcher's folder, the folder instance files are written
// to, and the folder a dedicated server is put in. Working them out only asks the system for the
// home folder and the working folder; nothing is tested for existence or created.
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::ui {

// What the default folders are worked out from, as raw bytes; absent where the system gave nothing.
struct FolderSources {
    std::optional<std::string> home_variable;       // HOME as set in the environment, possibly empty
    std::optional<std::string> user_database_home;  // the current user's home in the user database
    std::optional<std::string> working_folder;      // absent when it cannot be read (e.g. removed)
};

// HOME when set and not empty, else the user database's entry; absent when neither gives one.
std::optional<std::string> home_folder(const FolderSources& sources);

// The folder with one more path component: a single "/" between them, none added when the
// folder already ends with one.
std::string join_folder(std::string_view folder, std::string_view name);

// The folders as the system named them, byte for byte: the command line installs there, whatever
// the bytes of their names.
// The home folder's ".minecraft", else the working folder itself, else "/".
std::string dot_minecraft_folder(const FolderSources& sources);
// The working folder, else the home folder, else "/".
std::string current_folder(const FolderSources& sources);
// The base of current_folder joined with "server".
std::string server_folder(const FolderSources& sources);

// The same folders as text to show and edit (the window's fields): a name that is not UTF-8 has
// its malformed parts replaced by U+FFFD, so the text still names a folder at the same place
// rather than another one altogether.
std::string dot_minecraft_location(const FolderSources& sources);
std::string current_location(const FolderSources& sources);
std::string server_location(const FolderSources& sources);

// The sources of this process right now. The user database is consulted only when HOME gives
// nothing.
FolderSources read_folder_sources();

// The six of this process, read afresh on every call.
std::string dot_minecraft_folder();
std::string current_folder();
std::string server_folder();
std::string dot_minecraft_location();
std::string current_location();
std::string server_location();

}  // namespace vandrel::ui
