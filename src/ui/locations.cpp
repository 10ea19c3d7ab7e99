/*
 * Folders are chosen in two steps: read_folder_sources takes a snapshot of what the system
 * reports, and the functions taking a FolderSources pick a path from that snapshot alone. The
 * overloads without arguments join the two steps. A failed lookup becomes an absent value rather
 * than an error, and the choices fall back to "/" in the end.
 */
#include "ui/locations.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/text.hpp"

namespace vandrel::ui {
namespace {

std::string current_base(const FolderSources& sources) {
    if (sources.working_folder) return *sources.working_folder;
    if (auto home = home_folder(sources)) return *home;
    return "/";
}

std::optional<std::string> user_database_home() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no size to suggest, so the buffer then starts at 1024 bytes.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit: 1024 grows to 2048, 4096 and so on up to 1 MiB,
        // where the same error falls through to the absent result.
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
            return std::nullopt;
        // pw_dir points into the local buffer, so the text must be copied out before returning.
        return std::string(found->pw_dir);
    }
}

std::optional<std::string> working_folder() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        // Only a too small buffer is worth another try; other errors, such as a removed folder,
        // end the loop at once.
        if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 20)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::optional<std::string> home_folder(const FolderSources& sources) {
    if (sources.home_variable && !sources.home_variable->empty()) return sources.home_variable;
    if (sources.user_database_home && !sources.user_database_home->empty()) return sources.user_database_home;
    return std::nullopt;
}

std::string join_folder(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    // "/" and "server" give "/server", not "//server"; an empty folder gives the bare name,
    // without a leading slash.
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(name);
    return joined;
}

std::string dot_minecraft_folder(const FolderSources& sources) {
    if (auto home = home_folder(sources)) return join_folder(*home, ".minecraft");
    if (sources.working_folder) return *sources.working_folder;
    return "/";
}

std::string current_folder(const FolderSources& sources) { return current_base(sources); }

std::string server_folder(const FolderSources& sources) { return join_folder(current_base(sources), "server"); }

std::string dot_minecraft_location(const FolderSources& sources) {
    return text::to_lossy_utf8(dot_minecraft_folder(sources));
}
std::string current_location(const FolderSources& sources) { return text::to_lossy_utf8(current_folder(sources)); }
std::string server_location(const FolderSources& sources) { return text::to_lossy_utf8(server_folder(sources)); }

FolderSources read_folder_sources() {
    FolderSources sources;
    if (const char* home = std::getenv("HOME")) sources.home_variable = std::string(home);
    // Must follow the reading of HOME, which home_folder prefers whenever it is not empty.
    if (!sources.home_variable || sources.home_variable->empty()) sources.user_database_home = user_database_home();
    sources.working_folder = working_folder();
    return sources;
}

std::string dot_minecraft_folder() { return dot_minecraft_folder(read_folder_sources()); }
std::string current_folder() { return current_folder(read_folder_sources()); }
std::string server_folder() { return server_folder(read_folder_sources()); }
std::string dot_minecraft_location() { return dot_minecraft_location(read_folder_sources()); }
std::string current_location() { return current_location(read_folder_sources()); }
std::string server_location() { return server_location(read_folder_sources()); }

}  // namespace vandrel::ui
