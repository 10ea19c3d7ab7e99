/*
 * Turns a game version's record into what the program needs from it: its details, a jar download,
 * its LWJGL version, its id for one side, or a complete launch JSON. The tables list the JSON
 * members of each record, the parse functions run a body through them, and fetch_json joins
 * parsing to the request. The operations on a single version follow the details URL stored in its
 * record, and the details in turn list the launch JSON fragments and jars. fetch_launch_json has a
 * fixed order: merge the fragments, drop the old ASM library, then set the new id.
 */
#include "net/manifest.hpp"

#include "errors.hpp"
#include "net/client.hpp"
#include "net/maven.hpp"
#include "net/records.hpp"
#include "net/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/text.hpp"

namespace vandrel::net::manifest {

// ===== Records =====

namespace {

const RecordFields<LatestVersions> LATEST{"LatestVersions",
                                          {{"old_alpha", &LatestVersions::old_alpha},
                                           {"classic_server", &LatestVersions::classic_server},
                                           {"alpha_server", &LatestVersions::alpha_server},
                                           {"old_beta", &LatestVersions::old_beta},
                                           {"snapshot", &LatestVersions::snapshot},
                                           {"release", &LatestVersions::release},
                                           {"pending", &LatestVersions::pending}}};

const RecordFields<MinecraftVersion> VERSION{"MinecraftVersion",
                                             {{"id", &MinecraftVersion::id},
                                              {"type", &MinecraftVersion::type},
                                              {"url", &MinecraftVersion::url},
                                              {"releaseTime", &MinecraftVersion::releaseTime},
                                              {"details", &MinecraftVersion::details}}};

// LATEST and VERSION are passed in as the tables of the nested records, so both have to be defined
// above this one.
const RecordFields<VersionManifest> MANIFEST{"VersionManifest",
                                             {{"latest", &VersionManifest::latest, LATEST},
                                              {"versions", &VersionManifest::versions, VERSION}}};

const RecordFields<VersionDetailsManifest> FRAGMENT{"VersionDetailsManifest",
                                                    {{"type", &VersionDetailsManifest::type},
                                                     {"url", &VersionDetailsManifest::url}}};

const RecordFields<VersionDownload> DOWNLOAD{"VersionDownload",
                                             {{"sha1", &VersionDownload::sha1},
                                              {"size", &VersionDownload::size},
                                              {"url", &VersionDownload::url}}};

// Either jar may be missing or null.
const RecordFields<VersionDownloads> DOWNLOADS{"VersionDownloads",
                                               {{"client", &VersionDownloads::client, DOWNLOAD},
                                                {"server", &VersionDownloads::server, DOWNLOAD}}};

const RecordFields<VersionDetails> DETAILS{"VersionDetails",
                                           {{"manifests", &VersionDetails::manifests, FRAGMENT},
                                            {"sharedMappings", &VersionDetails::sharedMappings},
                                            {"normalizedVersion", &VersionDetails::normalizedVersion},
                                            {"downloads", &VersionDetails::downloads, DOWNLOADS}}};

}  // namespace

std::string_view to_string(GameSide side) { return side == GameSide::Client ? "client" : "server"; }

bool MinecraftVersion::is_historical() const {
    return type != "release" && type != "snapshot" && type != "pending";
}

VersionManifest parse_version_manifest(std::string_view body) { return MANIFEST.read_document(body); }

VersionDetails parse_version_details(std::string_view body) { return DETAILS.read_document(body); }

// ===== Operations =====

VersionManifest fetch_versions() {
    return fetch_json(std::string(MANIFEST_BASE_URL) + "/mc-versions/version_manifest.json", parse_version_manifest);
}

VersionDetails fetch_version_details(const MinecraftVersion& version) {
    return fetch_json(version.details, parse_version_details);
}

std::string get_id(const MinecraftVersion& version, GameSide side) {
    // Whether the sides share mappings is known only from the details, so even an id that ignores
    // the side costs a request and can fail with it.
    VersionDetails details = fetch_version_details(version);
    if (details.sharedMappings) return version.id;
    return version.id + "-" + std::string(to_string(side));
}

VersionDownload get_version_download(const MinecraftVersion& version, GameSide side) {
    VersionDetails details = fetch_version_details(version);
    // A reference into the local details, so that the return below can move the strings out of the
    // optional instead of copying them.
    auto& download = side == GameSide::Client ? details.downloads.client : details.downloads.server;
    // A missing jar is a valid state of the record, so parsing accepts it and the failure comes
    // here, where that jar is needed.
    if (!download) throw InstallerError("Version does not have download for side " + std::string(to_string(side)));
    return std::move(*download);
}

std::optional<std::string> lwjgl_version_of(const nlohmann::ordered_json& fragment) {
    // Unexpected shapes are passed over rather than refused. A fragment without a library array,
    // or with entries that are no objects or have no text name, yields nothing, and
    // find_lwjgl_version moves on to the next fragment.
    if (!fragment.is_object()) return std::nullopt;
    auto libraries = fragment.find("libraries");
    if (libraries == fragment.end() || !libraries->is_array()) return std::nullopt;
    for (const auto& entry : *libraries) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) continue;
        // A name that ends after the artifact names no version: it is passed over.
        auto coordinates = MavenCoordinates::parse(name->get_ref<const std::string&>());
        // The artifact has to match exactly, while the group is not looked at:
        // org.lwjgl.lwjgl:lwjgl:2.9.4 yields 2.9.4, but org.lwjgl:lwjgl-glfw:3.3.1 is no match. A
        // classifier does not become part of the result.
        if (coordinates && coordinates->artifact == "lwjgl") return std::move(coordinates->version);
    }
    return std::nullopt;
}

std::string find_lwjgl_version(const MinecraftVersion& version) {
    VersionDetails details = fetch_version_details(version);
    // Fragments are requested one at a time in their listed order, and none is requested after the
    // first that names a version.
    for (const auto& manifest : details.manifests) {
        if (auto found = lwjgl_version_of(fetch_json_value(manifest.url))) return *found;
    }
    throw InstallerError("Unable to find lwjgl version for Minecraft " + text::shown_value(version.id));
}

// Both arguments have to be objects: fetch_launch_json checks this before it calls, and the
// recursion goes down only where both sides hold one. With target {"a":1,"b":{"x":1}} and source
// {"a":2,"b":{"x":9,"y":3},"c":4} the target becomes {"a":1,"b":{"x":1,"y":3},"c":4}.
void build_version_json_from_manifest(nlohmann::ordered_json& target, const nlohmann::ordered_json& source) {
    for (auto it = source.begin(); it != source.end(); ++it) {
        auto existing = target.find(it.key());
        // A key whose value is null still counts as present and is not filled. Adding a key can
        // move the target's members in memory, so existing must not be used after the insertion.
        if (existing == target.end()) {
            target[it.key()] = it.value();
        } else if (existing->is_object() && it.value().is_object() && *existing != it.value()) {
            build_version_json_from_manifest(*existing, it.value());
        }
    }
}

void remove_old_asm(nlohmann::ordered_json& launch_json) {
    auto libraries = launch_json.find("libraries");
    // A document without the key has nothing to drop, but a null or any other non-array value is
    // an error.
    if (libraries == launch_json.end()) return;
    if (!libraries->is_array()) throw InstallerError("Libraries should be an array");
    auto& list = *libraries;
    // The kept entries are moved to a second array, which preserves their order and avoids erasing
    // from the list while it is being walked. The emptied list is then replaced as a whole.
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (auto& entry : list) {
        if (entry.is_object()) {
            auto name = entry.find("name");
            // The whole text has to match, so another version of the library, or this one with a
            // classifier, is kept.
            if (name != entry.end() && name->is_string() && *name == "org.ow2.asm:asm-all:4.1") continue;
        }
        kept.push_back(std::move(entry));
    }
    list = std::move(kept);
}

std::pair<std::string, std::string> fetch_launch_json(const MinecraftVersion& version) {
    std::string url = std::string(MANIFEST_BASE_URL) + "/mc-versions/version/manifest/" + version.id + ".json";
    nlohmann::ordered_json launch_json = fetch_json_value(url);
    // The merge below needs an object as its target, so anything else is refused before the
    // details are requested.
    if (!launch_json.is_object()) throw InstallerError("Error while fetching launch json from manifest");
    VersionDetails details = fetch_version_details(version);
    for (const auto& manifest : details.manifests) {
        nlohmann::ordered_json fragment = fetch_json_value(manifest.url);
        // A merged key is not overwritten later, so the game's own document wins over the
        // fragments, and an earlier fragment wins over a later one.
        if (fragment.is_object()) build_version_json_from_manifest(launch_json, fragment);
    }
    remove_old_asm(launch_json);
    std::string id = version.id + "-vanilla";
    // Replaces the id the document came with, so version 1.20.1 ends as 1.20.1-vanilla both in the
    // text and in the returned pair.
    launch_json["id"] = id;
    return {id, platform::to_compact_json(launch_json)};
}

}  // namespace vandrel::net::manifest
