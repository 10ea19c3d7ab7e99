/*
 * Reads the loader, intermediary and library lists of the metadata service and prepares a loader's
 * launch JSON for one game version and side. The lists are decoded through record tables, while
 * the launch JSON stays a generic value, so members this code does not know are kept.
 * fetch_launch_json gets the service's id for the game from manifest::get_id, fills it into the
 * request path, fetches the document and then the extra libraries of that id.
 * point_intermediary_at_release_repository finally edits the document in place. The requests run
 * one after another, and a failure in any of them ends the operation with its exception.
 */
#include "net/meta.hpp"

#include "errors.hpp"
#include "net/client.hpp"
#include "net/records.hpp"
#include "net/settings.hpp"
#include "platform/text.hpp"

namespace vandrel::net::meta {

// ===== Records =====

namespace {

const RecordFields<LoaderVersion> LOADER_VERSION{"LoaderVersion",
                                                 {{"version", &LoaderVersion::version},
                                                  {"stable", &LoaderVersion::stable},
                                                  {"maven", &LoaderVersion::maven},
                                                  {"separator", &LoaderVersion::separator},
                                                  {"build", &LoaderVersion::build}}};

const RecordFields<IntermediaryVersion> INTERMEDIARY_VERSION{"IntermediaryVersion",
                                                             {{"version", &IntermediaryVersion::version},
                                                              {"stable", &IntermediaryVersion::stable},
                                                              {"maven", &IntermediaryVersion::maven}}};

const RecordFields<ProfileJsonLibrary> PROFILE_LIBRARY{"ProfileJsonLibrary",
                                                       {{"name", &ProfileJsonLibrary::name},
                                                        {"url", &ProfileJsonLibrary::url}}};

}  // namespace

// Here and in the text forms below, whatever is not Fabric is taken as Quilt, so a further loader
// needs its own case in each of them.
std::string_view name(LoaderType type) { return type == LoaderType::Fabric ? "fabric" : "quilt"; }

// fetch_launch_json spells the same segment as name(type) followed by "-loader", so the two
// spellings have to stay in step.
std::string_view service_segment(LoaderType type) {
    return type == LoaderType::Fabric ? "fabric-loader" : "quilt-loader";
}

std::string_view display_name(LoaderType type) { return type == LoaderType::Fabric ? "Fabric" : "Quilt"; }

std::string_view long_display_name(LoaderType type) {
    return type == LoaderType::Fabric ? "Fabric Loader" : "Quilt Loader";
}

std::string_view component_uid(LoaderType type) {
    return type == LoaderType::Fabric ? "net.fabricmc.fabric-loader" : "org.quiltmc.quilt-loader";
}

bool LoaderVersion::is_stable() const { return version.find('-') == std::string::npos; }

nlohmann::ordered_json ProfileJsonLibrary::to_json() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["name"] = name;
    object["url"] = url;
    return object;
}

std::vector<LoaderVersion> parse_loader_versions(std::string_view body) {
    return LOADER_VERSION.read_list_document(body);
}

std::vector<IntermediaryVersion> parse_intermediary_versions(std::string_view body) {
    return INTERMEDIARY_VERSION.read_list_document(body);
}

std::vector<ProfileJsonLibrary> parse_profile_libraries(std::string_view body) {
    return PROFILE_LIBRARY.read_list_document(body);
}

// ===== Operations =====

IntermediaryMap fetch_intermediary_versions() {
    auto list = fetch_json(std::string(META_BASE_URL) + "/v3/versions/intermediary", parse_intermediary_versions);
    IntermediaryMap map;
    map.reserve(list.size());
    for (auto& record : list) {
        // The key is copied out before the record is moved into the map, so the stored record
        // still holds its own version text.
        std::string key = record.version;
        map.insert_or_assign(std::move(key), std::move(record));
    }
    return map;
}

std::vector<LoaderVersion> fetch_loader_versions_type(LoaderType type) {
    return fetch_json(std::string(META_BASE_URL) + "/v3/versions/" + std::string(service_segment(type)),
                      parse_loader_versions);
}

LoaderVersionMap fetch_loader_versions() {
    LoaderVersionMap map;
    // The braced list fixes the order of the requests. If either one throws, the partly filled map
    // is discarded with it.
    for (LoaderType type : {LoaderType::Fabric, LoaderType::Quilt}) map.emplace(type, fetch_loader_versions_type(type));
    return map;
}

std::vector<ProfileJsonLibrary> fetch_profile_libraries(const std::string& game_id) {
    return fetch_json(std::string(META_BASE_URL) + "/v3/versions/libraries/" + game_id, parse_profile_libraries);
}

namespace {
void replace_first(std::string& text, std::string_view value) {
    // Fills the leftmost placeholder still open, so successive calls fill a template from left to
    // right. A text without one stays unchanged. A value must not contain "{}" itself, or the next
    // call would fill that instead.
    size_t at = text.find("{}");
    if (at != std::string::npos) text.replace(at, 2, value);
}

}  // namespace

void point_intermediary_at_release_repository(nlohmann::ordered_json& launch_json,
                                              const std::vector<ProfileJsonLibrary>& extra_libraries) {
    // Beginnings of the library names to replace. They stop before the version, which therefore
    // carries over: net.fabricmc:intermediary:1.20.1 becomes
    // net.vandrelmc:harlune-intermediary:1.20.1.
    static constexpr std::string_view rules[] = {"net.fabricmc:intermediary", "org.quiltmc:hashed"};
    static constexpr std::string_view replacement = "net.vandrelmc:harlune-intermediary";
    auto libraries = launch_json.find("libraries");
    if (libraries == launch_json.end()) {
        launch_json["libraries"] = nullptr;
        return;
    }
    if (!libraries->is_array()) return;
    for (auto& entry : *libraries) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) continue;
        std::string fetched = name->get<std::string>();
        for (std::string_view prefix : rules) {
            // rfind with start position 0 can match only at the very beginning, which makes this a
            // prefix test.
            if (fetched.rfind(prefix, 0) != 0) continue;
            *name = text::replace_all(fetched, prefix, replacement);
            // Set after the name has been written: adding a key to an ordered object can move its
            // members in memory and leave the name iterator dangling.
            entry["url"] = RELEASE_REPOSITORY_URL;
            break;
        }
    }
    // Appended after the loop, so the extra libraries keep their own names and URLs even where a
    // rule would match them.
    for (const auto& library : extra_libraries) libraries->push_back(library.to_json());
}

std::pair<std::string, nlohmann::ordered_json> fetch_launch_json(const manifest::MinecraftVersion& version,
                                                                 LoaderType type, const LoaderVersion& loader,
                                                                 manifest::GameSide side) {
    std::string path = side == manifest::GameSide::Client ? "/v3/versions/{}-loader/{}/{}/profile/json"
                                                          : "/v3/versions/{}-loader/{}/{}/server/json";
    // The three calls follow the order of the placeholders: loader, game id, loader version.
    // Fabric with 1.20.1 and 0.15.0 on the client gives
    // /v3/versions/fabric-loader/1.20.1/0.15.0/profile/json.
    replace_first(path, name(type));
    replace_first(path, manifest::get_id(version, side));
    replace_first(path, loader.version);
    nlohmann::ordered_json launch_json = fetch_json_value(std::string(META_BASE_URL) + path);
    // The id is the service's own and is checked before the libraries are requested. It is copied
    // out, so the document keeps it too.
    std::string id;
    if (launch_json.is_object()) {
        auto it = launch_json.find("id");
        if (it != launch_json.end() && it->is_string()) id = it->get<std::string>();
        else throw InstallerError("Launch Json does not contain 'id' key!");
    } else {
        throw InstallerError("Launch Json does not contain 'id' key!");
    }
    // The libraries are looked up by the id for this side, as in the path above, and not by the
    // plain version id: with separate mappings that is 1.12.2-server rather than 1.12.2.
    std::string game_id = manifest::get_id(version, side);
    auto libraries = fetch_profile_libraries(game_id);
    point_intermediary_at_release_repository(launch_json, libraries);
    return {std::move(id), std::move(launch_json)};
}

}  // namespace vandrel::net::meta
