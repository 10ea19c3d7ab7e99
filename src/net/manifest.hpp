#pragma once
// The game version manifest site: its records and how they are read from JSON bodies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/timestamp.hpp"

namespace vandrel::net::manifest {

// ===== Records =====
// Read from response bodies by the parse_* functions below, which throw net::DecodeError with
// the reader's message and position when a body is not the expected record.

// The side of the game an operation targets.
enum class GameSide { Client, Server };
// "client" / "server", the one text form used wherever a side is written out.
std::string_view to_string(GameSide side);

// The latest version id of each channel, as the site states it. Nothing consults it, but a
// manifest without all seven texts is not a manifest.
struct LatestVersions {
    std::string old_alpha, classic_server, alpha_server, old_beta, snapshot, release, pending;
};

struct MinecraftVersion {
    std::string id, type, url;
    platform::Timestamp releaseTime;
    std::string details;  // absolute URL of the version's VersionDetails

    // Every channel other than exactly "release", "snapshot" and "pending" counts as historical.
    bool is_historical() const;
};

struct VersionManifest {
    LatestVersions latest;
    std::vector<MinecraftVersion> versions;  // in the site's order
};

// One launch JSON fragment of a version.
struct VersionDetailsManifest {
    std::string type, url;
};

struct VersionDownload {
    std::string sha1;
    std::uint32_t size = 0;
    std::string url;
};

// Either jar may be missing (or null) in the site's data.
struct VersionDownloads {
    std::optional<VersionDownload> client, server;
};

struct VersionDetails {
    std::vector<VersionDetailsManifest> manifests;
    bool sharedMappings = false;
    std::string normalizedVersion;
    VersionDownloads downloads;
};

VersionManifest parse_version_manifest(std::string_view body);
VersionDetails parse_version_details(std::string_view body);

// ===== Operations =====
// Every call makes its requests again; nothing is cached.

// The version list of the site, in the order served.
VersionManifest fetch_versions();
VersionDetails fetch_version_details(const MinecraftVersion& version);
// The id under which the loader metadata service knows the version for a side: the plain id when
// the sides share mappings, else the id followed by "-client" or "-server".
std::string get_id(const MinecraftVersion& version, GameSide side);
VersionDownload get_version_download(const MinecraftVersion& version, GameSide side);
// The version of the first library named "<group>:lwjgl:<version>..." in the version's fragments.
std::string find_lwjgl_version(const MinecraftVersion& version);
// The LWJGL version that one fragment names, if any.
std::optional<std::string> lwjgl_version_of(const nlohmann::ordered_json& fragment);

// The game's own launch JSON completed with its fragments, renamed to the id followed by
// "-vanilla": the new id and the document as compact JSON text.
std::pair<std::string, std::string> fetch_launch_json(const MinecraftVersion& version);
// Fills in what the target lacks from the source, key by key through nested objects; the target
// keeps every value it has, and arrays are never merged.
void build_version_json_from_manifest(nlohmann::ordered_json& target, const nlohmann::ordered_json& source);
// Drops the "org.ow2.asm:asm-all:4.1" library entries; fails when "libraries" is not an array.
void remove_old_asm(nlohmann::ordered_json& launch_json);

}  // namespace vandrel::net::manifest
