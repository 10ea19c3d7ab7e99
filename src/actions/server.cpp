/*
 * Turns a folder into a runnable dedicated server and can then start it. Control runs from install
 * or install_and_run through install_path into install_steps, which fetches the launch JSON,
 * downloads the libraries, and only then builds the launch jar from the finished paths. The Maven
 * helpers map one set of coordinates to one path, so a library downloaded under that path can be
 * found again later. The manifest helpers work in both directions: one group folds and writes the
 * text, the other unfolds it and looks up a value. The game version written into the launch jar is
 * what install_and_run later reads to decide whether an installation is needed.
 */
#include "actions/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "net/client.hpp"
#include "net/maven.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/zip.hpp"

namespace vandrel::actions::server {

namespace fs = std::filesystem;
using net::meta::LoaderType;

namespace {

// A continuation line starts with one space, so 71 characters of content plus that space make up
// the same 72 as the first line.
constexpr std::size_t FIRST_LINE_CHARS = 72;
constexpr std::size_t CONTINUATION_CHARS = 71;
constexpr const char* MANIFEST_ENTRY = "META-INF/MANIFEST.MF";

// Each entry is followed by a space and the last space is trimmed: "a.jar" and "b.jar" give
// "Class-Path: a.jar b.jar". With no entries the space after the colon goes too, leaving
// "Class-Path:". The entries must already be encoded, since a space inside one would read as a
// separator.
std::string class_path_line(const std::vector<std::string>& entries) {
    std::string line = "Class-Path: ";
    for (const auto& entry : entries) {
        line += entry;
        line += ' ';
    }
    return std::string(text::trim_end_white_space(line));
}

// A path's components as a path-prefix test sees them: repeated separators and "." inside the
// path carry no meaning, so they are not components.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> parts;
    bool first = true;
    for (const auto& part : path) {
        // A trailing separator yields an empty part, so dropping those makes "/srv/mc/" and
        // "/srv/mc" equal. A leading "." is kept, so "./a/./b" becomes ".", "a", "b". A ".." is
        // kept as it is and not resolved.
        if (part.empty() || (!first && part == ".")) continue;
        parts.push_back(part);
        first = false;
    }
    return parts;
}

}  // namespace

// ===== Maven paths =====

std::string split_artifact(std::string_view coordinates) {
    // Both the download and the later reading of the loader's jar get their path here, which is
    // why they meet at the same file.
    const auto parsed = net::MavenCoordinates::parse(coordinates);
    if (!parsed) throw InstallerError("Library name is not in group:artifact:version form: " + text::shown_value(coordinates));
    return parsed->repository_path();
}

// Walks the "/"-separated segments and compares each as a whole, so "a/../b" is refused while
// "a..b/c" passes. The loop runs while `start` is at most the size, so the last segment is tested
// as well; after it `start` is size + 1 and the loop ends. An empty path passes.
void check_library_path(std::string_view name, std::string_view relative) {
    bool escapes = !relative.empty() && relative.front() == '/';
    std::size_t start = 0;
    while (!escapes && start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        if (relative.substr(start, end - start) == "..") escapes = true;
        start = end + 1;
    }
    if (escapes)
        throw InstallerError("Refusing to download library " + text::shown_value(name) + " outside the libraries folder");
}

bool is_loader_library(std::string_view name) {
    // The text may stand anywhere in the name. The closing colon matters: without it, an artifact
    // whose name merely begins with "fabric-loader" would match too.
    return name.find("net.fabricmc:fabric-loader:") != std::string_view::npos;
}

// ===== Launch jar =====

std::string launch_jar_name(LoaderType type) { return std::string(net::meta::name(type)) + "-server-launch.jar"; }

// Counts characters but copies bytes, so a break never falls inside a multi-byte character.
// find_manifest_attribute reverses the folding.
std::string wrap_manifest_line(std::string_view line) {
    std::string out;
    // Each break adds three bytes. For 150 ASCII characters this reserves 150 + 2 * 3 + 3 = 159
    // bytes, and the two breaks need 156.
    out.reserve(line.size() + line.size() / CONTINUATION_CHARS * 3 + 3);
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        // One character: all its bytes (a malformed part counts as one).
        const std::size_t length = std::max<std::size_t>(text::decode_utf8(line, i).length, 1);
        out.append(line.substr(i, length));
        i += length;
        ++count;
        // Breaks follow characters 72, 143, 214 and so on. The test does not look ahead, so a line
        // of exactly 72 characters also gets one and ends in a continuation that holds only its
        // space; joining the lines again adds nothing for it.
        if (count == FIRST_LINE_CHARS ||
            (count > FIRST_LINE_CHARS && (count - FIRST_LINE_CHARS) % CONTINUATION_CHARS == 0))
            out += "\r\n ";
    }
    return out;
}

// Works byte by byte, so a non-ASCII character becomes one escape for each of its UTF-8 bytes: "a
// b.jar" gives "a%20b.jar" and "é" gives "%C3%A9".
std::string class_path_url(std::string_view relative) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    static constexpr std::string_view KEPT_MARKS = "-._~!$&'()*+,;=@";
    std::string out;
    out.reserve(relative.size());
    bool first_segment = true;
    for (const char c : relative) {
        // The shift and mask below index HEX, so the byte has to be unsigned: where char is
        // signed, a byte from 0x80 up would otherwise give a negative index.
        const auto byte = static_cast<unsigned char>(c);
        // This runs before the ":" test, so the first "/" already ends the first segment: "c:/d:e"
        // becomes "c%3A/d:e".
        if (c == '/') first_segment = false;
        // A ":" in the first segment would make the entry read as a URL of that scheme.
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                          KEPT_MARKS.find(c) != std::string_view::npos || (c == ':' && !first_segment);
        if (kept) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0xF]);
        }
    }
    return out;
}

// The entries keep the order of `libraries`. The prefix test compares text components without
// touching the disk, so `root` and the libraries must be spelled the same way; install_steps
// ensures this by deriving both from the canonical root.
std::vector<std::string> class_path_entries(const fs::path& root, const std::vector<fs::path>& libraries) {
    const auto root_parts = components(root);
    std::vector<std::string> entries;
    entries.reserve(libraries.size());
    for (const auto& library : libraries) {
        const auto parts = components(library);
        // The size test has to come first, because std::equal reads as many parts from the library
        // as the root has. Comparing whole components also keeps "/srv/mc2/a.jar" from counting as
        // lying under "/srv/mc".
        if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
            throw from_strip_prefix_error();
        std::string entry;
        // Starts after the root's parts: for root "/srv/mc" (three parts, "/" included) and
        // "/srv/mc/libraries/a.jar" the entry is "libraries/a.jar".
        for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
            if (!entry.empty()) entry += '/';
            entry += parts[i].native();
        }
        if (!text::is_valid_utf8(entry)) continue;
        // Done before the encoding, which would otherwise turn a backslash into "%5C" instead of a
        // segment separator.
        for (auto& c : entry)
            if (c == '\\') c = '/';
        entries.push_back(class_path_url(entry));
    }
    return entries;
}

std::string manifest_text(std::string_view main_class, const std::vector<std::string>& class_path,
                          std::string_view game_id) {
    // The manifest is read line by line: a value that breaks its line would add headers of its own.
    text::check_one_line(main_class, "main class", "the launch jar's manifest");
    // Entries from class_path_entries have their control characters percent-encoded already; the
    // check also covers a list that was built some other way.
    for (const auto& entry : class_path) text::check_one_line(entry, "class path entry", "the launch jar's manifest");
    text::check_one_line(game_id, "game version id", "the launch jar's manifest");
    std::string text = "Manifest-Version: 1.0\r\n";
    text += wrap_manifest_line("Main-Class: " + std::string(main_class));
    text += "\r\n";
    text += wrap_manifest_line(class_path_line(class_path));
    text += "\r\n";
    // install_and_run reads this attribute back and compares it with the requested version id, so
    // its name and its unchanged value must stay in step with that reader.
    text += wrap_manifest_line("Minecraft-Version: " + std::string(game_id));
    text += "\r\n";
    return text;
}

// Works in two passes: physical lines are first joined into logical ones, then the logical lines
// are searched. Searching directly would cut a folded value off at its first break.
std::optional<std::string> find_manifest_attribute(std::string_view text, std::string_view name) {
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find_first_of("\r\n", i);
        std::size_t next;
        if (end == std::string_view::npos) {
            end = text.size();
            next = end;
        } else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
            // CR LF must count as one line end. Taken as two, it would leave an empty line in
            // between, and a following continuation would be appended to that instead of to its
            // header.
            next = end + 2;
        } else {
            next = end + 1;
        }
        std::string_view physical = text.substr(i, end - i);
        // Only the one marking space is removed; further spaces belong to the value. A line that
        // begins with a space but has nothing before it is kept as a line of its own.
        if (!physical.empty() && physical.front() == ' ' && !lines.empty())
            lines.back().append(physical.substr(1));
        else
            lines.emplace_back(physical);
        i = next;
    }
    // The match is case-sensitive and needs both the colon and the space, so a longer attribute
    // name that starts with `name` does not match. Blank lines do not end the search: the first
    // match in the whole text wins.
    std::string prefix = std::string(name) + ": ";
    for (const auto& line : lines)
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    return std::nullopt;
}

void write_launch_jar(const fs::path& root, LoaderType type, std::string_view jar_main_class,
                      std::string_view launch_main_class, const std::vector<fs::path>& libraries,
                      std::string_view game_id) {
    // The properties file is read line by line too.
    if (type == LoaderType::Fabric)
        text::check_one_line(launch_main_class, "launch main class", "fabric-server-launch.properties");
    if (!platform::metadata_readable(root)) platform::create_dir_all(root);
    // The jar replaces the old one only once it is complete, so a failure leaves the old jar or none.
    // It is not flushed to the disk first: every installation writes it anew.
    platform::AtomicFile jar(root / launch_jar_name(type), platform::AtomicFile::Sync::No);
    // Writes through the descriptor owned by `jar`. Being declared after it, `zip` is destroyed
    // first, so the descriptor outlasts its user when an exception unwinds.
    platform::ZipWriter zip(jar.fd());
    zip.start_file(MANIFEST_ENTRY);
    // Building the text can still throw, on a library outside `root` or on a value that breaks its
    // line. The jar is not committed at that point, so an existing one stays in place.
    zip.write(manifest_text(jar_main_class, class_path_entries(root, libraries), game_id));
    zip.add_directory("META-INF/");
    // Quilt gets no properties file, so `launch_main_class` is ignored for it and may be empty.
    if (type == LoaderType::Fabric) {
        zip.start_file("fabric-server-launch.properties");
        zip.write("launch.mainClass=" + std::string(launch_main_class) + "\n");
    }
    // The archive must be finished before the commit, or the file put in place would still lack
    // the end of its ZIP structure.
    zip.finish();
    jar.commit();
}

std::string read_jar_manifest_attribute(const fs::path& jar, const std::string& name) {
    const std::optional<std::string> text = platform::read_zip_entry_up_to(jar, MANIFEST_ENTRY, JAR_MANIFEST_LIMIT);
    // An empty result is the case of a manifest over the limit. The shift turns the limit back
    // into MiB for the message: (16 << 20) >> 20 is 16.
    if (!text)
        throw InstallerError("The manifest of jar " + text::quoted_whole(jar.native()) + " is larger than " +
                             std::to_string(JAR_MANIFEST_LIMIT >> 20) + " MiB");
    if (!text::is_valid_utf8(*text)) throw from_io_error("InvalidData", "stream did not contain valid UTF-8");
    if (auto value = find_manifest_attribute(*text, name)) return *value;
    throw InstallerError("Couldn't find '" + text::shown_value(name) + "' attribute in jar manifest!");
}

// ===== Server jar check and server start =====

std::optional<std::string> download_mismatch(std::uint64_t size, std::string_view sha1,
                                             const net::manifest::VersionDownload& record) {
    std::string differences;
    if (size != record.size)
        differences = "size " + std::to_string(size) + " instead of " + std::to_string(record.size);
    // file_size_and_sha1 gives lower-case digits, while the record's spelling comes from outside,
    // so a difference in letter case alone must not count as a mismatch.
    if (!text::equal_ignoring_ascii_case(sha1, record.sha1)) {
        if (!differences.empty()) differences += ", ";
        differences += "SHA-1 " + std::string(sha1) + " instead of " + text::shown_value(record.sha1);
    }
    if (differences.empty()) return std::nullopt;
    return differences;
}

// Hashes and counts the same bytes in one loop, so size and digest describe the same reading of
// the file. Memory use stays at one 64 KiB buffer whatever the file's length.
std::pair<std::uint64_t, std::string> file_size_and_sha1(const fs::path& path) {
    const platform::UniqueFd file(platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!file) throw from_io_error(errno, path);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
        throw from_io_error("Other", "SHA-1 digest could not be set up");
    std::uint64_t size = 0;
    std::vector<unsigned char> buffer(1 << 16);
    while (true) {
        const ssize_t n = platform::retry_eintr([&] { return ::read(file.get(), buffer.data(), buffer.size()); });
        if (n < 0) throw from_io_error(errno, path);
        // A read of zero bytes is the end of the file. A short read is not, so the loop goes on
        // after one and counts just the `n` bytes received.
        if (n == 0) break;
        size += static_cast<std::uint64_t>(n);
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    // The buffer fits the largest digest OpenSSL supports; `length` is set to the part in use, 20
    // bytes for SHA-1, which gives 40 digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, then low half: the byte 0x0F becomes "0f", so leading zeros are kept.
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0xF];
    }
    return {size, hex};
}

std::vector<std::string> server_command(const std::optional<fs::path>& java,
                                        const std::optional<std::vector<std::string>>& java_args,
                                        const fs::path& launch_jar) {
    std::vector<std::string> argv;
    // The program given is run as named, whatever the bytes of its path.
    argv.push_back(java ? java->native() : std::string("java"));
    // These must come before "-jar": Java passes whatever follows the jar's name to the program
    // itself, as it does here with "nogui".
    if (java_args) argv.insert(argv.end(), java_args->begin(), java_args->end());
    argv.emplace_back("-jar");
    argv.push_back(launch_jar.native());
    argv.emplace_back("nogui");
    return argv;
}

// ===== Installation =====

namespace {

// A missing key and a value that is not a string fail alike, with the message `missing`. The
// result refers into `object`, so it is valid only while that JSON lives unchanged.
const std::string& text_member(const nlohmann::ordered_json& object, const char* key, const char* missing) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) throw InstallerError(missing);
    return found->get_ref<const std::string&>();
}

// Every library of the launch JSON, downloaded at once; the paths come back in the order the
// downloads finished. The first failure ends the collection, and leaving this function drops the
// set, which cancels the downloads still running and waits for them.
std::vector<fs::path> download_libraries(const nlohmann::ordered_json& libraries_json, const fs::path& libraries,
                                         std::optional<std::string>& loader_library) {
    platform::TaskSet<fs::path> downloads;
    for (const auto& library : libraries_json) {
        // Entries are checked one at a time as their downloads are started, so a malformed entry
        // can throw while the downloads of earlier ones are still under way.
        const bool is_object = library.is_object();
        auto name = is_object ? library.find("name") : library.end();
        if (!is_object || name == library.end() || !name->is_string()) throw InstallerError("Library had no name!");
        auto url = library.find("url");
        if (url == library.end() || !url->is_string()) throw InstallerError("Library had no url!");
        const std::string& name_text = name->get_ref<const std::string&>();
        // If several entries match, the last one in the list is kept. With none, `loader_library`
        // stays as the caller passed it.
        if (is_loader_library(name_text)) loader_library = name_text;
        downloads.spawn_async([&](platform::Completion<fs::path> entry) {
            download_library(libraries, name_text, url->get_ref<const std::string&>(), std::move(entry));
        });
    }
    std::vector<fs::path> paths;
    paths.reserve(libraries_json.size());
    while (true) {
        try {
            auto path = downloads.join_next();
            // An empty result means that no download is left, which is the normal way out of the
            // loop.
            if (!path) break;
            paths.push_back(std::move(*path));
        } catch (const InstallerError& failure) {
            // Both kinds of failure are rethrown as InstallerError with the same prefix, so the
            // caller handles one type whichever way a download failed.
            throw InstallerError("Failed to download libraries: " + failure.message);
        } catch (const platform::TaskJoinError& failure) {
            throw InstallerError("Failed to download libraries: " + failure.description);
        }
    }
    return paths;
}

// The jar is checked in its temporary file and appears as "server.jar" only when it matches its
// record, so a failed or wrong download never stands where the server expects the real one.
void download_server_jar(const net::manifest::MinecraftVersion& version, const fs::path& destination) {
    log::info(LOG_TARGET, "Downloading server jar");
    // One record supplies both the address and the expected size and digest, so the file is
    // checked against the same entry it was fetched by.
    const auto record = net::manifest::get_version_download(version, net::manifest::GameSide::Server);
    net::download_file(record.url, destination, [&record](const fs::path& temporary) {
        auto [size, sha1] = file_size_and_sha1(temporary);
        if (auto mismatch = download_mismatch(size, sha1, record))
            throw InstallerError("Downloaded server jar does not match its record: " + *mismatch);
    });
}

}  // namespace

void download_library(const fs::path& libraries, const std::string& name, const std::string& url,
                      platform::Completion<fs::path> done) {
    const std::string relative = split_artifact(name);
    check_library_path(name, relative);
    // Joining an absolute path with "/" would discard `libraries` altogether, so the check above
    // has to precede this line.
    fs::path destination = libraries / relative;
    // `url` and the path are joined as they stand, so `url` has to bring its own final "/". The
    // callback holds copies of `done` and `destination` because it may run after this function has
    // returned.
    net::CLIENT.download(url + relative, destination, done.token(), {},
                         [done, destination](std::exception_ptr failure) mutable {
                             if (failure)
                                 done.fail(std::move(failure));
                             else
                                 done.succeed(destination);
                         });
}

namespace {

void install_steps(const net::manifest::MinecraftVersion& version, LoaderType type,
                   const net::meta::LoaderVersion& loader, const fs::path& dir, bool download_server_jar_flag) {
    // The folder has to exist before its canonical path can be taken. From the next line on `root`
    // is used instead of `dir`, so that the library paths share its exact spelling.
    if (!platform::metadata_readable(dir)) platform::create_dir_all(dir);
    const fs::path root = platform::canonical(dir);
    log::info(LOG_TARGET, "Installing server for {} using {} Loader {} to {}", version.id, net::meta::display_name(type),
              loader.version, root);
    // Loader caches from an earlier run may not match the libraries about to be installed.
    for (const char* cache : {".fabric", ".quilt"}) {
        if (platform::metadata_readable(root / cache)) platform::remove_dir_all(root / cache);
    }

    // The document's id names a client version file and means nothing to a server folder.
    const nlohmann::ordered_json launch_json =
        net::meta::fetch_launch_json(version, type, loader, net::manifest::GameSide::Server).second;
    log::info(LOG_TARGET, "Installing libraries");
    if (!launch_json.is_object())
        throw InstallerError("Cannot create server installation due to server endpoint returning wrong type.");

    // The first is the class Java starts from the jar's manifest, the second goes into the Fabric
    // properties file. Quilt sets only the first, since its jar carries no such file.
    std::string jar_main_class;
    std::string launch_main_class;
    if (type == LoaderType::Quilt) {
        jar_main_class = text_member(launch_json, "launcherMainClass", "Could not find main class entry");
    } else {
        launch_main_class = text_member(launch_json, "mainClass", "Could not find main class entry");
        jar_main_class = FABRIC_SERVER_LAUNCHER;
    }
    auto libraries_json = launch_json.find("libraries");
    if (libraries_json == launch_json.end() || !libraries_json->is_array())
        throw InstallerError("No libraries were specified");

    const fs::path libraries = root / "libraries";
    std::optional<std::string> loader_library;
    // Returns only once all libraries are on disk, which the next steps rely on: one opens the
    // loader's jar, the other lists the paths in the class path.
    const std::vector<fs::path> paths = download_libraries(*libraries_json, libraries, loader_library);
    log::info(LOG_TARGET, "Downloaded {} libraries!", paths.size());

    // Overrides the class chosen above, for either loader type, whenever the list held a matching
    // library. A jar without the attribute ends the installation instead of falling back to the
    // earlier choice.
    if (loader_library)
        jar_main_class = read_jar_manifest_attribute(libraries / split_artifact(*loader_library), "Main-Class");
    write_launch_jar(root, type, jar_main_class, launch_main_class, paths, version.id);

    if (download_server_jar_flag) download_server_jar(version, root / "server.jar");
}

}  // namespace

void install_path(const net::manifest::MinecraftVersion& version, LoaderType type,
                  const net::meta::LoaderVersion& loader, const fs::path& dir, bool download_server_jar_flag) {
    // What the run creates belongs to the server folder's owner, also when root runs it.
    platform::CreationScope scope(dir);
    try {
        install_steps(version, type, loader, dir, download_server_jar_flag);
    } catch (...) {
        // The downloads have ended by now (their set is dropped and waited for on the way out):
        // the folders made for those that never completed go, the libraries that did stay.
        scope.remove_empty_folders();
        // Rethrows the original exception, so the caller sees the cause of the failure and not the
        // tidying up.
        throw;
    }
}

void install(const net::manifest::MinecraftVersion& version, LoaderType type, const net::meta::LoaderVersion& loader,
             const fs::path& dir, bool download_server_jar_flag) {
    // A failure leaves through this call, so the closing record below appears only after a
    // complete installation.
    install_path(version, type, loader, dir, download_server_jar_flag);
    // The folder as the caller gave it; one that is not UTF-8 shows as nothing.
    const fs::path folder = text::is_valid_utf8(dir.native()) ? dir : fs::path();
    log::info(LOG_TARGET, "Installed Vandrel Server for Minecraft {} using {} Loader {} to {}", version.id,
              net::meta::display_name(type), loader.version, folder);
}

void install_and_run(const net::manifest::MinecraftVersion& version, LoaderType type,
                     const net::meta::LoaderVersion& loader, const fs::path& dir, const std::optional<fs::path>& java,
                     const std::optional<std::vector<std::string>>& java_args) {
    const fs::path launch_jar = dir / launch_jar_name(type);
    // Stays false when the launch jar is missing, cannot be read or names another game version;
    // each of these leads to an installation. Only the game version is compared, not the loader's.
    bool current = false;
    if (platform::metadata_readable(launch_jar)) {
        try {
            current = read_jar_manifest_attribute(launch_jar, "Minecraft-Version") == version.id;
        } catch (const InstallerError&) {
            // An unreadable jar only means that it is rewritten.
        }
    }
    if (!current) install_path(version, type, loader, dir, true);

    // The server runs with `dir` as its working folder, so the jar needs a path that does not
    // depend on the current one: a relative "srv/fabric-server-launch.jar" would be looked for
    // under "srv/srv". It is resolved after the installation, which may have just created the jar.
    const auto argv = server_command(java, java_args, platform::canonical(launch_jar));
    // The server's own exit status is its business; having run it is success.
    (void)platform::run_and_wait(argv, dir.empty() ? std::nullopt : std::optional<fs::path>(dir));
}

}  // namespace vandrel::actions::server
