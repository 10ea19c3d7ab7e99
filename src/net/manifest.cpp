#include "net/manifest.hpp"

#include <array>

#include "errors.hpp"
#include "net/client.hpp"
#include "net/maven.hpp"
#include "net/records.hpp"
#include "net/settings.hpp"
#include "platform/json_text.hpp"

namespace vandrel::net::manifest {

// ===== Records =====

namespace {

platform::Timestamp read_timestamp(JsonReader& reader) {
    std::string text = reader.read_string();
    auto time = platform::parse_rfc3339(text);
    if (!time) {
        reader.fail_after("invalid value: string " + quote_text(text) + ", expected an RFC 3339 date and time");
    }
    return *time;
}

LatestVersions read_latest(JsonReader& reader) {
    static constexpr std::array<RecordField, 7> FIELDS{{{"old_alpha"},
                                                        {"classic_server"},
                                                        {"alpha_server"},
                                                        {"old_beta"},
                                                        {"snapshot"},
                                                        {"release"},
                                                        {"pending"}}};
    LatestVersions latest;
    std::string* const targets[] = {&latest.old_alpha, &latest.classic_server, &latest.alpha_server,
                                    &latest.old_beta,  &latest.snapshot,       &latest.release,
                                    &latest.pending};
    reader.read_record("LatestVersions", FIELDS, [&](std::size_t k) { *targets[k] = reader.read_string(); });
    return latest;
}

MinecraftVersion read_version(JsonReader& reader) {
    static constexpr std::array<RecordField, 5> FIELDS{
        {{"id"}, {"type"}, {"url"}, {"releaseTime"}, {"details"}}};
    MinecraftVersion version;
    reader.read_record("MinecraftVersion", FIELDS, [&](std::size_t k) {
        switch (k) {
            case 0: version.id = reader.read_string(); break;
            case 1: version.type = reader.read_string(); break;
            case 2: version.url = reader.read_string(); break;
            case 3: version.releaseTime = read_timestamp(reader); break;
            case 4: version.details = reader.read_string(); break;
        }
    });
    return version;
}

VersionManifest read_manifest(JsonReader& reader) {
    static constexpr std::array<RecordField, 2> FIELDS{{{"latest"}, {"versions"}}};
    VersionManifest manifest;
    reader.read_record("VersionManifest", FIELDS, [&](std::size_t k) {
        if (k == 0) {
            manifest.latest = read_latest(reader);
        } else {
            reader.read_list([&] { manifest.versions.push_back(read_version(reader)); });
        }
    });
    return manifest;
}

VersionDetailsManifest read_details_manifest(JsonReader& reader) {
    static constexpr std::array<RecordField, 2> FIELDS{{{"type"}, {"url"}}};
    VersionDetailsManifest fragment;
    reader.read_record("VersionDetailsManifest", FIELDS, [&](std::size_t k) {
        (k == 0 ? fragment.type : fragment.url) = reader.read_string();
    });
    return fragment;
}

VersionDownload read_download(JsonReader& reader) {
    static constexpr std::array<RecordField, 3> FIELDS{{{"sha1"}, {"size"}, {"url"}}};
    VersionDownload download;
    reader.read_record("VersionDownload", FIELDS, [&](std::size_t k) {
        switch (k) {
            case 0: download.sha1 = reader.read_string(); break;
            case 1: download.size = reader.read_u32(); break;
            case 2: download.url = reader.read_string(); break;
        }
    });
    return download;
}

VersionDownloads read_downloads(JsonReader& reader) {
    static constexpr std::array<RecordField, 2> FIELDS{{{"client", true}, {"server", true}}};
    VersionDownloads downloads;
    reader.read_record("VersionDownloads", FIELDS, [&](std::size_t k) {
        auto& slot = k == 0 ? downloads.client : downloads.server;
        if (reader.read_null()) {
            slot.reset();
        } else {
            slot = read_download(reader);
        }
    });
    return downloads;
}

VersionDetails read_details(JsonReader& reader) {
    static constexpr std::array<RecordField, 4> FIELDS{
        {{"manifests"}, {"sharedMappings"}, {"normalizedVersion"}, {"downloads"}}};
    VersionDetails details;
    reader.read_record("VersionDetails", FIELDS, [&](std::size_t k) {
        switch (k) {
            case 0:
                reader.read_list([&] { details.manifests.push_back(read_details_manifest(reader)); });
                break;
            case 1: details.sharedMappings = reader.read_bool(); break;
            case 2: details.normalizedVersion = reader.read_string(); break;
            case 3: details.downloads = read_downloads(reader); break;
        }
    });
    return details;
}

}  // namespace

std::string_view to_string(GameSide side) { return side == GameSide::Client ? "client" : "server"; }

bool MinecraftVersion::is_historical() const {
    return type != "release" && type != "snapshot" && type != "pending";
}

VersionManifest parse_version_manifest(std::string_view body) { return read_document(body, read_manifest); }

VersionDetails parse_version_details(std::string_view body) { return read_document(body, read_details); }

// ===== Operations =====

VersionManifest fetch_versions() {
    return fetch_json(std::string(MANIFEST_BASE_URL) + "/mc-versions/version_manifest.json", parse_version_manifest);
}

VersionDetails fetch_version_details(const MinecraftVersion& version) {
    return fetch_json(version.details, parse_version_details);
}

std::string get_id(const MinecraftVersion& version, GameSide side) {
    VersionDetails details = fetch_version_details(version);
    if (details.sharedMappings) return version.id;
    return version.id + "-" + std::string(to_string(side));
}

VersionDownload get_version_download(const MinecraftVersion& version, GameSide side) {
    VersionDetails details = fetch_version_details(version);
    auto& download = side == GameSide::Client ? details.downloads.client : details.downloads.server;
    if (!download) throw InstallerError("Version does not have download for side " + std::string(to_string(side)));
    return std::move(*download);
}

std::optional<std::string> lwjgl_version_of(const nlohmann::ordered_json& fragment) {
    if (!fragment.is_object()) return std::nullopt;
    auto libraries = fragment.find("libraries");
    if (libraries == fragment.end() || !libraries->is_array()) return std::nullopt;
    for (const auto& entry : *libraries) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) continue;
        // A name that ends after the artifact names no version: it is passed over.
        auto coordinates = MavenCoordinates::parse(name->get_ref<const std::string&>());
        if (coordinates && coordinates->artifact == "lwjgl") return std::move(coordinates->version);
    }
    return std::nullopt;
}

std::string find_lwjgl_version(const MinecraftVersion& version) {
    VersionDetails details = fetch_version_details(version);
    for (const auto& manifest : details.manifests) {
        if (auto found = lwjgl_version_of(fetch_json_value(manifest.url))) return *found;
    }
    throw InstallerError("Unable to find lwjgl version for Minecraft " + version.id);
}

void build_version_json_from_manifest(nlohmann::ordered_json& target, const nlohmann::ordered_json& source) {
    for (auto it = source.begin(); it != source.end(); ++it) {
        auto existing = target.find(it.key());
        if (existing == target.end()) {
            target[it.key()] = it.value();
        } else if (existing->is_object() && it.value().is_object() && *existing != it.value()) {
            build_version_json_from_manifest(*existing, it.value());
        }
    }
}

void remove_old_asm(nlohmann::ordered_json& launch_json) {
    auto libraries = launch_json.find("libraries");
    if (libraries == launch_json.end()) return;
    if (!libraries->is_array()) throw InstallerError("Libraries should be an array");
    auto& list = *libraries;
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (auto& entry : list) {
        if (entry.is_object()) {
            auto name = entry.find("name");
            if (name != entry.end() && name->is_string() && *name == "org.ow2.asm:asm-all:4.1") continue;
        }
        kept.push_back(std::move(entry));
    }
    list = std::move(kept);
}

std::pair<std::string, std::string> fetch_launch_json(const MinecraftVersion& version) {
    std::string url = std::string(MANIFEST_BASE_URL) + "/mc-versions/version/manifest/" + version.id + ".json";
    nlohmann::ordered_json launch_json = fetch_json_value(url);
    if (!launch_json.is_object()) throw InstallerError("Error while fetching launch json from manifest");
    VersionDetails details = fetch_version_details(version);
    for (const auto& manifest : details.manifests) {
        nlohmann::ordered_json fragment = fetch_json_value(manifest.url);
        if (fragment.is_object()) build_version_json_from_manifest(launch_json, fragment);
    }
    remove_old_asm(launch_json);
    std::string id = version.id + "-vanilla";
    launch_json["id"] = id;
    return {id, platform::to_compact_json(launch_json)};
}

}  // namespace vandrel::net::manifest
