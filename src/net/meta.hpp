#pragma once
// The loader metadata service: its records, the two supported loaders and their text forms.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/manifest.hpp"

namespace vandrel::net::meta {

// ===== Records =====
// Read from response bodies by the parse_* functions below, which throw net::DecodeError with
// the reader's message and position when a body is not the expected list.

// The supported mod loaders. Usable as a hash-map key as it is.
enum class LoaderType { Fabric, Quilt };

std::string_view name(LoaderType type);               // "fabric" / "quilt"
std::string_view service_segment(LoaderType type);    // "fabric-loader" / "quilt-loader"
std::string_view display_name(LoaderType type);       // "Fabric" / "Quilt"
std::string_view long_display_name(LoaderType type);  // "Fabric Loader" / "Quilt Loader"
std::string_view component_uid(LoaderType type);      // "net.fabricmc.fabric-loader" / "org.quiltmc.quilt-loader"

struct LoaderVersion {
    std::string version;
    bool stable = false;  // the service's own flag; kept but not trusted
    std::string maven, separator;
    std::int32_t build = 0;

    // Stable means no "-" anywhere in the version (pre-release tags always carry one).
    bool is_stable() const;
};

struct IntermediaryVersion {
    std::string version;  // a game id, possibly followed by "-client" or "-server"
    bool stable = false;
    std::string maven;
};

// One extra library of a game id: maven coordinates and the repository holding them.
struct ProfileJsonLibrary {
    std::string name, url;

    // {"name": ..., "url": ...}, in that order.
    nlohmann::ordered_json to_json() const;
};

std::vector<LoaderVersion> parse_loader_versions(std::string_view body);
std::vector<IntermediaryVersion> parse_intermediary_versions(std::string_view body);
std::vector<ProfileJsonLibrary> parse_profile_libraries(std::string_view body);

// ===== Operations =====
// Every call makes its requests again; nothing is cached.

// Intermediary releases by their `version`; a repeated version keeps its last record.
using IntermediaryMap = std::unordered_map<std::string, IntermediaryVersion>;
// The loader versions of both loaders, each list as served.
using LoaderVersionMap = std::unordered_map<LoaderType, std::vector<LoaderVersion>>;

IntermediaryMap fetch_intermediary_versions();
// Fabric first; the Quilt list is asked for only after the Fabric list has been read.
LoaderVersionMap fetch_loader_versions();
std::vector<LoaderVersion> fetch_loader_versions_type(LoaderType type);
std::vector<ProfileJsonLibrary> fetch_profile_libraries(const std::string& game_id);

// The loader's launch JSON for one game version, loader version and side, with the loaders' own
// intermediary mappings replaced by Vandrel's and the game id's extra libraries appended:
// the document's "id" and the document.
std::pair<std::string, nlohmann::ordered_json> fetch_launch_json(const manifest::MinecraftVersion& version,
                                                                 LoaderType type, const LoaderVersion& loader,
                                                                 manifest::GameSide side);
// The rewrite of a fetched loader launch JSON (what fetch_launch_json does after its requests).
void point_intermediary_at_release_repository(nlohmann::ordered_json& launch_json,
                                              const std::vector<ProfileJsonLibrary>& extra_libraries);

}  // namespace vandrel::net::meta
