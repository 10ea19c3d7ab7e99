#include "actions/client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "net/records.hpp"
#include "platform/fs.hpp"
#include "platform/icon.hpp"
#include "platform/json_text.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace vandrel::actions::client {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The launcher prefers its Microsoft Store variant of the file when both exist.
constexpr const char* PROFILE_FILE_NAMES[] = {"launcher_profiles_microsoft_store.json", "launcher_profiles.json"};

ordered_json new_profile_entry(std::string_view name, std::string_view profile_id,
                               const std::function<platform::Timestamp()>& now) {
    ordered_json entry = ordered_json::object();
    entry["name"] = name;
    entry["type"] = "custom";
    entry["created"] = platform::rfc3339_text(now());
    entry["lastUsed"] = platform::rfc3339_text(now());
    entry["icon"] = "data:image/png;base64," + base64_unpadded(ICON);
    entry["lastVersionId"] = profile_id;
    return entry;
}

}  // namespace

std::string profile_name(net::meta::LoaderType type, std::string_view game_id) {
    return "Vandrel (" + std::string(net::meta::display_name(type)) + ") " + std::string(game_id);
}

std::string base64_unpadded(std::span<const unsigned char> bytes) {
    // The encoder takes an int length; whole groups of three bytes keep the chunks seamless.
    constexpr std::size_t CHUNK = 3 * (1u << 20);
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::string block(CHUNK / 3 * 4 + 1, '\0');
    for (std::size_t offset = 0; offset < bytes.size(); offset += CHUNK) {
        const std::size_t size = std::min(CHUNK, bytes.size() - offset);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()), bytes.data() + offset,
                                            static_cast<int>(size));
        out.append(block.data(), static_cast<std::size_t>(written));
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string updated_profiles_document(std::string_view document, std::string_view name,
                                      std::string_view profile_id, const std::function<platform::Timestamp()>& now) {
    if (!text::is_valid_utf8(document)) throw InstallerError("Failed to read launcher_profiles.json");
    ordered_json root;
    try {
        root = net::parse_json_value(document);
    } catch (const net::DecodeError&) {
        throw InstallerError("Failed to parse launcher_profiles.json json");
    }
    if (!root.is_object() || !root.contains("profiles")) {
        throw InstallerError("launcher_profiles.json must be an object with a \"profiles\" field");
    }
    ordered_json& profiles = root["profiles"];
    if (!profiles.is_object()) throw InstallerError("\"profiles\" field must be an object");

    const std::string key(name);
    auto existing = profiles.find(key);
    if (existing == profiles.end()) {
        profiles[key] = new_profile_entry(name, profile_id, now);
    } else {
        if (!existing->is_object()) {
            throw InstallerError("Cannot update profile of name " + text::shown_value(key) + " because it is not an object!");
        }
        // Keeps the entry's place and every other key; a missing key goes to the end.
        (*existing)["lastVersionId"] = profile_id;
    }
    return platform::to_compact_json(root);
}

void update_profiles(const fs::path& dir, const std::string& profile_id,
                     const net::manifest::MinecraftVersion& version, net::meta::LoaderType type) {
    const char* chosen = nullptr;
    for (const char* file_name : PROFILE_FILE_NAMES) {
        if (platform::metadata_readable(dir / file_name)) {
            chosen = file_name;
            break;
        }
    }
    if (!chosen) throw InstallerError("Could not find a launcher_profiles json!");

    // Installations running at the same time take turns from the read to the replacement, so that
    // none of them writes back a document that misses another one's profile. The lock file is the
    // launcher folder's own, beside the name the folder holds, even where that name is a link: a
    // lock beside the link's target would be made wherever the link points (next to a system file,
    // under a name that other tools lock). Two launcher folders that link one profiles file
    // therefore do not take turns with each other.
    const fs::path lock_path = dir / (std::string(chosen) + ".lock");
    const platform::FileLock lock(lock_path, [&] {
        log::info(LOG_TARGET, "Waiting for another installation to release the lock file {}",
                  log::Own{text::quoted_whole(lock_path.native())});
    });
    // A profiles file that is a link to a shared one stays a link: the file it points to is replaced.
    const fs::path file = platform::canonical(dir / chosen);
    std::optional<std::string> document;
    try {
        document = platform::read_regular_file(file);
    } catch (const InstallerError&) {
        throw InstallerError("Failed to read launcher_profiles.json");
    }
    // A FIFO or a device would block the run, or never end, while it holds the lock.
    if (!document) {
        throw InstallerError("Failed to read launcher_profiles.json: " + text::quoted_whole(file.native()) +
                             " is not a regular file");
    }
    const std::string text = updated_profiles_document(*document, profile_name(type, version.id), profile_id,
                                                       [] { return std::chrono::system_clock::now(); });
    // The replacement is atomic so that a failed write never leaves the launcher with half a file,
    // and it reaches the disk before it replaces the old one: the file holds the launcher's other
    // profiles, which no installation could write again. It keeps the old file's permission bits,
    // since it may hold account data that the user has locked away from others.
    platform::write_file_atomic(file, text, platform::AtomicFile::Sync::Yes, platform::AtomicFile::Mode::KeepReplaced);
}

void install(const net::manifest::MinecraftVersion& version, net::meta::LoaderType type,
             const net::meta::LoaderVersion& loader, const fs::path& dir, bool generate_profile) {
    // What the run creates belongs to the launcher folder's owner, also when root runs it.
    const platform::CreationScope scope(dir);
    if (!platform::metadata_readable(dir)) platform::create_dir_all(dir);
    const fs::path root = platform::canonical(dir);
    log::info(LOG_TARGET, "Installing Minecraft client at {}", root);

    log::info(LOG_TARGET, "Fetching launch jsons..");
    // Both ids come from the services and become folder and file names: they are checked before
    // anything in the folder is removed or written.
    const auto [vanilla_id, vanilla_json] = net::manifest::fetch_launch_json(version);
    platform::check_safe_name(vanilla_id, "vanilla version id");
    const auto [profile_id, profile_json] =
        net::meta::fetch_launch_json(version, type, loader, net::manifest::GameSide::Client);
    platform::check_safe_name(profile_id, "loader profile id");

    log::info(LOG_TARGET, "Setting up destination..");
    const fs::path versions = root / "versions";
    const fs::path vanilla_dir = versions / vanilla_id;
    const fs::path vanilla_file = vanilla_dir / (vanilla_id + ".json");
    const fs::path profile_dir = versions / profile_id;
    const fs::path profile_file = profile_dir / (profile_id + ".json");
    // An earlier installation's version folders go; a failed look counts as absence.
    for (const fs::path& folder : {vanilla_dir, profile_dir}) {
        if (platform::metadata_readable(folder)) platform::remove_dir_all(folder);
    }

    log::info(LOG_TARGET, "Creating files..");
    platform::create_dir_all(vanilla_dir);
    platform::create_dir_all(profile_dir);
    // Each file appears whole or not at all. They are not flushed to the disk before they appear:
    // running the installation again writes them anew, unlike the profiles file below.
    platform::write_file_atomic(vanilla_file, vanilla_json, platform::AtomicFile::Sync::No);
    platform::write_file_atomic(profile_file, platform::to_compact_json(profile_json), platform::AtomicFile::Sync::No);

    if (generate_profile) update_profiles(root, profile_id, version, type);
}

}  // namespace vandrel::actions::client
