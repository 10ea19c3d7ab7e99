#pragma once
// Installation of a dedicated server folder: the loader's libraries under "libraries" (downloaded
// all at once), a launch jar whose manifest names the main class, the class path and the game
// version, and optionally the game's own "server.jar"; and starting that server with Java.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/manifest.hpp"
#include "net/meta.hpp"
#include "platform/runtime.hpp"

namespace vandrel::actions::server {

inline constexpr const char* LOG_TARGET = "vandrel_installer_rs::actions::server";

// The Fabric launcher class named by the launch jar unless the loader library's own jar names another.
inline constexpr const char* FABRIC_SERVER_LAUNCHER = "net.fabricmc.loader.launch.server.FabricServerLauncher";

// ===== Installation =====

// install_path, then one closing log record naming `dir` as the caller passed it.
void install(const net::manifest::MinecraftVersion& version, net::meta::LoaderType type,
             const net::meta::LoaderVersion& loader, const std::filesystem::path& dir, bool download_server_jar);

// Fills `dir` (created when missing; used by its canonical path): removes the loader cache folders,
// downloads every library of the server launch JSON concurrently, writes the launch jar and, with
// `download_server_jar`, fetches and checks "server.jar". Nothing is rolled back on failure.
void install_path(const net::manifest::MinecraftVersion& version, net::meta::LoaderType type,
                  const net::meta::LoaderVersion& loader, const std::filesystem::path& dir, bool download_server_jar);

// Installs (with the server jar) unless the folder's launch jar already records this game version,
// then runs the server with Java in `dir`, sharing our standard streams, and waits for it to end.
// The server's exit status is not a failure.
void install_and_run(const net::manifest::MinecraftVersion& version, net::meta::LoaderType type,
                     const net::meta::LoaderVersion& loader, const std::filesystem::path& dir,
                     const std::optional<std::filesystem::path>& java,
                     const std::optional<std::vector<std::string>>& java_args);

// Starts the download of the library `name` (Maven coordinates) from the repository `url` into
// `libraries` at its Maven path; `done` ends with the written file's path or the failure. The
// download holds no thread while it runs. Coordinates whose path would leave `libraries` are
// refused (thrown) before anything is fetched.
void download_library(const std::filesystem::path& libraries, const std::string& name, const std::string& url,
                      platform::Completion<std::filesystem::path> done);

// ===== Maven paths =====

// "group:artifact:version" -> "group/with/slashes/artifact/version/artifact-version.jar"; the
// version keeps any further colons. Fewer than three parts is an error.
std::string split_artifact(std::string_view coordinates);

// Refuses a repository path that would escape the libraries folder: one that begins with "/" or
// has a ".." component. `name` is the library's coordinates, for the message.
void check_library_path(std::string_view name, std::string_view relative);

// Whether a library is the Fabric loader, whose jar's own "Main-Class" the launch jar then names.
bool is_loader_library(std::string_view name);

// ===== Launch jar =====

// "fabric-server-launch.jar" / "quilt-server-launch.jar".
std::string launch_jar_name(net::meta::LoaderType type);

// Folds one logical manifest line: CR LF and a space after the 72nd character and after every 71
// more. Characters are Unicode scalar values, so non-ASCII text can make a line longer than 72
// bytes. No final line end.
std::string wrap_manifest_line(std::string_view line);

// A relative path as the relative URL that a class-path entry is: "/" separates the segments,
// which keep letters, digits, "-._~!$&'()*+,;=@" and ":" as they are and have every other byte
// percent-encoded ("%" and space, control characters and the bytes of non-ASCII characters
// included), so that a space no longer splits an entry in two. A ":" in the first segment is
// encoded too, since it would make the entry read as a URL with a scheme.
std::string class_path_url(std::string_view relative);

// The class-path entries: each path relative to `root`, "/"-separated, as a relative URL
// (class_path_url). A path that does not lie under `root` is the path-prefix failure; one whose
// relative form is not UTF-8 is left out.
std::vector<std::string> class_path_entries(const std::filesystem::path& root,
                                            const std::vector<std::filesystem::path>& libraries);

// The whole "META-INF/MANIFEST.MF" text, every logical line folded and ended by CR LF. A main
// class, class-path entry or game version id holding CR, LF or NUL is refused (InstallerError):
// it would add headers of its own.
std::string manifest_text(std::string_view main_class, const std::vector<std::string>& class_path,
                          std::string_view game_id);

// The value of the first logical line "<name>: <value>" of a manifest text (CR LF, LF or CR line
// ends; a line beginning with one space continues the previous one). nullopt when there is none.
std::optional<std::string> find_manifest_attribute(std::string_view text, std::string_view name);

// Writes the launch jar into `root` (a canonical folder). It replaces an existing one only once it
// is complete: a failure leaves the old jar, or none. The Fabric jar also carries
// "fabric-server-launch.properties" naming `launch_main_class`, which is refused when it holds CR,
// LF or NUL, as the manifest's values are.
void write_launch_jar(const std::filesystem::path& root, net::meta::LoaderType type, std::string_view jar_main_class,
                      std::string_view launch_main_class, const std::vector<std::filesystem::path>& libraries,
                      std::string_view game_id);

// The most a jar's "META-INF/MANIFEST.MF" may inflate to: real ones hold a few kilobytes, while a
// few kilobytes of a hostile jar can inflate to gigabytes.
inline constexpr std::size_t JAR_MANIFEST_LIMIT = std::size_t{16} << 20;

// The named attribute of a jar's "META-INF/MANIFEST.MF". A manifest larger than
// JAR_MANIFEST_LIMIT fails with a message naming the jar.
std::string read_jar_manifest_attribute(const std::filesystem::path& jar, const std::string& name);

// ===== Server jar check and server start =====

// What differs between a downloaded file (its size and SHA-1 hex digest) and its record, as
// "size 10 instead of 12" and/or "SHA-1 ab.. instead of cd.." joined by ", "; nullopt when it
// matches. Digests are compared without regard to letter case.
std::optional<std::string> download_mismatch(std::uint64_t size, std::string_view sha1,
                                             const net::manifest::VersionDownload& record);

// The file's length and its SHA-1 as 40 lower-case hexadecimal digits, read in one pass.
std::pair<std::uint64_t, std::string> file_size_and_sha1(const std::filesystem::path& path);

// The program and arguments that start the server: the Java program byte for byte ("java" when
// none is given), the Java arguments, "-jar", the launch jar, "nogui".
std::vector<std::string> server_command(const std::optional<std::filesystem::path>& java,
                                        const std::optional<std::vector<std::string>>& java_args,
                                        const std::filesystem::path& launch_jar);

}  // namespace vandrel::actions::server
