/*
 * Turns version strings and the game's launch JSON into the files of a launcher instance, by two
 * routes. On the first, template_values gathers the values and derives the LWJGL ones, and fill
 * puts them into a template through a table of passes and an insert function that decides the
 * escaping. On the second, game_patch parses the vanilla launch JSON and assembles a new document
 * from its parts. The pack document comes back parsed, so that a library_component can be appended
 * for each library_patch that is written. Nothing is kept between calls except the intermediary
 * template, which is built on first use.
 */
#include "actions/mmc_files.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "errors.hpp"
#include "net/records.hpp"
#include "net/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/text.hpp"

namespace vandrel::actions::mmc_pack {

namespace {

using Json = nlohmann::ordered_json;

// Only the first part is filled; the second is appended as it is, so nothing in it is ever taken
// for a placeholder.
constexpr std::string_view INSTANCE_CFG_FILLED =
    "InstanceType=OneSix\n"
    "MCLaunchMethod=LauncherPart\n"
    "iconKey=vandrel\n"
    "name=VandrelMC ${mc_version}";
// Begins with the line feed that ends the "name" line, since the filled part stops right after the
// version id. Without it "OverrideCommands=true" would run on as part of the instance's name.
constexpr std::string_view INSTANCE_CFG_FIXED =
    "\n"
    "OverrideCommands=true\n"
    "WrapperCommand=env __GL_THREADED_OPTIMIZATIONS=0";

// The repository URL is a build setting, so the template is put together once at run time, with
// the URL written as a JSON string.
const std::string& intermediary_template() {
    // Built by the first call and returned by reference from then on. The serialized URL brings
    // its own quotation marks, which is why the text before it stops after "url": and a space.
    static const std::string text = std::string(
                                        "{\n"
                                        "    \"formatVersion\": 1,\n"
                                        "    \"libraries\": [\n"
                                        "        {\n"
                                        "            \"name\": \"${intermediary_maven}:${intermediary_ver}\",\n"
                                        "            \"url\": ") +
                                    platform::to_compact_json(Json(net::RELEASE_REPOSITORY_URL)) +
                                    "\n"
                                    "        }\n"
                                    "    ],\n"
                                    "    \"name\": \"Intermediary Mappings\",\n"
                                    "    \"requires\": [\n"
                                    "        {\n"
                                    "            \"equals\": \"${mc_version}\",\n"
                                    "            \"uid\": \"net.minecraft\"\n"
                                    "        }\n"
                                    "    ],\n"
                                    "    \"type\": \"release\",\n"
                                    "    \"uid\": \"net.fabricmc.intermediary\",\n"
                                    "    \"version\": \"${intermediary_ver}\"\n"
                                    "}\n";
    return text;
}

// The library components are appended to "components" after these four, so the array has to keep
// its name and place. The filled text is parsed before it is written to the instance, so the
// indentation and the last line feed here show only in what mmc_pack_text returns.
constexpr std::string_view MMC_PACK_TEMPLATE =
    "{\n"
    "    \"components\": [\n"
    "        {\n"
    "            \"cachedName\": \"LWJGL ${lwjgl_major_ver}\",\n"
    "            \"cachedVersion\": \"${lwjgl_version}\",\n"
    "            \"cachedVolatile\": true,\n"
    "            \"dependencyOnly\": true,\n"
    "            \"uid\": \"${lwjgl_uid}\",\n"
    "            \"version\": \"${lwjgl_version}\"\n"
    "        },\n"
    "        {\n"
    "            \"cachedName\": \"Minecraft\",\n"
    "            \"cachedRequires\": [\n"
    "                {\n"
    "                    \"suggests\": \"${lwjgl_version}\",\n"
    "                    \"uid\": \"${lwjgl_uid}\"\n"
    "                }\n"
    "            ],\n"
    "            \"cachedVersion\": \"${mc_version}\",\n"
    "            \"important\": true,\n"
    "            \"uid\": \"net.minecraft\",\n"
    "            \"version\": \"${mc_version}\"\n"
    "        },\n"
    "        {\n"
    "            \"cachedName\": \"Intermediary Mappings\",\n"
    "            \"cachedRequires\": [\n"
    "                {\n"
    "                    \"equals\": \"${mc_version}\",\n"
    "                    \"uid\": \"net.minecraft\"\n"
    "                }\n"
    "            ],\n"
    "            \"cachedVersion\": \"${intermediary_ver}\",\n"
    "            \"dependencyOnly\": true,\n"
    "            \"uid\": \"net.fabricmc.intermediary\",\n"
    "            \"version\": \"${mc_version}\"\n"
    "        },\n"
    "        {\n"
    "            \"cachedName\": \"${loader_name}\",\n"
    "            \"cachedRequires\": [\n"
    "                {\n"
    "                    \"uid\": \"net.fabricmc.intermediary\"\n"
    "                }\n"
    "            ],\n"
    "            \"cachedVersion\": \"${loader_version}\",\n"
    "            \"uid\": \"${loader_uid}\",\n"
    "            \"version\": \"${loader_version}\"\n"
    "        }\n"
    "    ],\n"
    "    \"formatVersion\": 1\n"
    "}\n";

using Pass = std::pair<std::string_view, const std::string TemplateValues::*>;

// How a value is written where its placeholder stood.
using Insert = std::string (*)(std::string_view);

// Escapes nothing, so the caller has to refuse unsuitable characters beforehand, as instance_cfg
// does with check_one_line.
std::string as_it_is(std::string_view value) { return std::string(value); }

// The passes run one after another on the text the earlier ones produced, so their order decides
// what happens to a value that itself holds a placeholder's text. Every placeholder of the JSON
// templates stands inside a string, so a value inserted as string contents stays inside it.
std::string fill(std::string_view text, std::span<const Pass> passes, const TemplateValues& values, Insert insert) {
    // Each pass rewrites the whole text: with mc_version "1.8.9", "name=VandrelMC ${mc_version}"
    // becomes "name=VandrelMC 1.8.9". A placeholder without a pass stays in the output and raises
    // no error. The parameter named text does not hide the namespace in text::replace_all, because
    // a variable is ignored when the name before "::" is looked up.
    std::string out(text);
    for (const auto& [placeholder, member] : passes) out = text::replace_all(out, placeholder, insert(values.*member));
    return out;
}

constexpr std::array<Pass, 1> INSTANCE_CFG_PASSES{{{"${mc_version}", &TemplateValues::mc_version}}};

// The name in the template joins two values: "net.fabricmc:intermediary" and "1.8.9" give
// "net.fabricmc:intermediary:1.8.9". By the order here, a version id holding the text
// ${intermediary_ver} would have it filled by the next pass, while an intermediary version holding
// ${mc_version} would keep it.
constexpr std::array<Pass, 3> INTERMEDIARY_PASSES{{
    {"${mc_version}", &TemplateValues::mc_version},
    {"${intermediary_ver}", &TemplateValues::intermediary_ver},
    {"${intermediary_maven}", &TemplateValues::intermediary_maven},
}};

// A new placeholder needs a member in TemplateValues, a row here and a larger array size. A size
// above the number of rows still compiles, but leaves a null member pointer that fill would then
// dereference.
constexpr std::array<Pass, 8> MMC_PACK_PASSES{{
    {"${mc_version}", &TemplateValues::mc_version},
    {"${intermediary_ver}", &TemplateValues::intermediary_ver},
    {"${loader_version}", &TemplateValues::loader_version},
    {"${loader_name}", &TemplateValues::loader_name},
    {"${loader_uid}", &TemplateValues::loader_uid},
    {"${lwjgl_version}", &TemplateValues::lwjgl_version},
    {"${lwjgl_major_ver}", &TemplateValues::lwjgl_major_ver},
    {"${lwjgl_uid}", &TemplateValues::lwjgl_uid},
}};

// Translates the decoder's exception into the program's own error, keeping the message, line and
// column, so callers need not know net::DecodeError.
Json parse_json(std::string_view text) {
    try {
        return net::parse_json_value(text);
    } catch (const net::DecodeError& failure) {
        throw from_json_error(failure.message, failure.line, failure.column);
    }
}

// Returns a pointer into `object`, valid only while that document lives and is not changed. A null
// result means that the key is missing or that `object` is no object; a key holding JSON null
// gives a pointer to that null.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Returns a copy, with a missing key turned into JSON null, so the output key is written either
// way.
Json member_or_null(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value ? *value : Json(nullptr);
}

// The instance brings its own LWJGL and the loader brings ASM, so the game's copies go.
bool filtered_out(const Json& library) {
    // The match is on a substring, so both "org.lwjgl:lwjgl:3.3.3" and
    // "org.lwjgl.lwjgl:lwjgl:2.9.4" go. A library without a string "name" is kept.
    const Json* name = member(library, "name");
    if (!name || !name->is_string()) return false;
    const auto& text = name->get_ref<const std::string&>();
    return text.find("org.ow2.asm") != std::string::npos || text.find("org.lwjgl") != std::string::npos;
}

}  // namespace

std::string lwjgl_major(std::string_view lwjgl_version) {
    if (lwjgl_version.empty()) throw InstallerError("The game's LWJGL version is empty");
    // "3.3.3" gives "3". The lower bound of 1 keeps the result from being empty should the decoder
    // report a length of 0.
    return std::string(lwjgl_version.substr(0, std::max<std::size_t>(text::decode_utf8(lwjgl_version, 0).length, 1)));
}

// Looks at the first byte only: "3.3.3" gives "org.lwjgl3" and "2.9.4" gives "org.lwjgl". An empty
// version also gives "org.lwjgl" instead of throwing, unlike in lwjgl_major.
std::string_view lwjgl_uid(std::string_view lwjgl_version) {
    return !lwjgl_version.empty() && lwjgl_version.front() == '3' ? "org.lwjgl3" : "org.lwjgl";
}

TemplateValues template_values(std::string_view mc_version, std::string_view intermediary_ver,
                               std::string_view intermediary_maven, net::meta::LoaderType type,
                               std::string_view loader_version, std::string_view lwjgl_version) {
    TemplateValues values;
    values.mc_version = mc_version;
    values.intermediary_ver = intermediary_ver;
    values.intermediary_maven = intermediary_maven;
    values.loader_version = loader_version;
    values.loader_name = net::meta::long_display_name(type);
    values.loader_uid = net::meta::component_uid(type);
    values.lwjgl_version = lwjgl_version;
    // Throws for an empty version, so no TemplateValues without an LWJGL version leaves this
    // function.
    values.lwjgl_major_ver = lwjgl_major(lwjgl_version);
    values.lwjgl_uid = lwjgl_uid(lwjgl_version);
    return values;
}

std::string instance_cfg(const TemplateValues& values) {
    // Has to come before the fill, which inserts the id unescaped. It covers the only value this
    // template takes; another placeholder in the filled part would need a check of its own.
    text::check_one_line(values.mc_version, "version id", "instance.cfg");
    return fill(INSTANCE_CFG_FILLED, INSTANCE_CFG_PASSES, values, as_it_is) + std::string(INSTANCE_CFG_FIXED);
}

std::string intermediary_patch(const TemplateValues& values) {
    // The result is not parsed again, so the template's layout is the layout of the file.
    return fill(intermediary_template(), INTERMEDIARY_PASSES, values, platform::json_string_contents);
}

std::string mmc_pack_text(const TemplateValues& values) {
    return fill(MMC_PACK_TEMPLATE, MMC_PACK_PASSES, values, platform::json_string_contents);
}

// Parsing undoes the escaping that the fill applied, so the document's strings hold the plain
// values again.
nlohmann::ordered_json mmc_pack_document(const TemplateValues& values) { return parse_json(mmc_pack_text(values)); }

// One result serves both library_patch and library_component, which keeps the uid and version in
// the patch equal to those in the component that refers to it.
net::InstanceComponent library_coordinates(std::string_view name) {
    const auto parsed = net::MavenCoordinates::parse(name);
    if (!parsed) {
        throw InstallerError("Library name " + text::quoted_value(name) +
                             " is not maven coordinates of the form group:artifact:version");
    }
    return parsed->instance_component();
}

std::string library_patch(const net::meta::ProfileJsonLibrary& library, const net::InstanceComponent& coordinates) {
    using platform::json_string_contents;
    // Put together by hand because the spacing is uneven: there is no space between the comma and
    // "url", while the other commas have one. A JSON serializer would not reproduce that.
    return "{\"formatVersion\": 1, \"libraries\": [{\"name\": \"" + json_string_contents(library.name) +
           "\",\"url\": \"" + json_string_contents(library.url) + "\"}], \"name\": \"" +
           json_string_contents(coordinates.artifact) + "\", \"type\": \"release\", \"uid\": \"" +
           json_string_contents(coordinates.uid) + "\", \"version\": \"" + json_string_contents(coordinates.version) +
           "\"}";
}

nlohmann::ordered_json library_component(const net::InstanceComponent& coordinates) {
    Json component = Json::object();
    component["cachedName"] = coordinates.artifact;
    component["cachedVersion"] = coordinates.version;
    component["uid"] = coordinates.uid;
    return component;
}

// Checks the input and collects the parts first, then sets the output keys in one run, because an
// ordered_json writes its keys in the order they were inserted.
std::string game_patch(std::string_view launch_json, std::string_view version_id, std::string_view lwjgl_version) {
    const std::string jar_name = "com.mojang:minecraft:" + std::string(version_id) + ":client";
    const Json input = parse_json(launch_json);

    const Json* downloads = member(input, "downloads");
    // Points into `input`, which is const and outlives every use of the pointer. The object is
    // copied whole into "mainJar" below.
    const Json* client = downloads ? member(*downloads, "client") : nullptr;
    if (!client || !client->is_object()) {
        throw InstallerError("The game's launch JSON has no \"downloads\".\"client\" object");
    }
    Json main_jar = Json::object();
    main_jar["downloads"] = Json::object({{"artifact", *client}});
    main_jar["name"] = jar_name;

    const Json* libraries = member(input, "libraries");
    if (!libraries || !libraries->is_array()) throw InstallerError("The game's launch JSON has no \"libraries\" array");
    Json kept = Json::array();
    for (const Json& library : *libraries) {
        if (!filtered_out(library)) kept.push_back(library);
    }

    Json traits = Json::array();
    // A main class such as "net.minecraft.launchwrapper.Launch" adds the trait,
    // "net.minecraft.client.main.Main" does not. A missing or non-string class adds none and is no
    // error.
    const Json* main_class = member(input, "mainClass");
    if (main_class && main_class->is_string() &&
        main_class->get_ref<const std::string&>().find("launchwrapper") != std::string::npos) {
        traits.push_back("texturepacks");
    }

    // The older "minecraftArguments" string is taken first, and a non-empty "arguments"."game"
    // array then replaces it. With neither, an empty string is written.
    std::string arguments_text;
    if (const Json* legacy = member(input, "minecraftArguments"); legacy && legacy->is_string()) {
        arguments_text = legacy->get<std::string>();
    }
    const Json* arguments = member(input, "arguments");
    const Json* game = arguments ? member(*arguments, "game") : nullptr;
    if (game && game->is_array() && !game->empty()) {
        std::string joined;
        for (const Json& element : *game) {
            // Elements that are objects, not strings, are skipped: "--username",
            // "${auth_player_name}" and an object give "--username ${auth_player_name}" once the
            // trailing space is trimmed. An array of objects alone leaves the arguments empty,
            // even if the older string was present.
            if (element.is_string()) joined += element.get_ref<const std::string&>() + " ";
        }
        arguments_text = text::trim_white_space(joined);
        traits.push_back("FirstThreadOnMacOs");
    }

    // Refuses an empty LWJGL version before any output is assembled.
    const std::string major = lwjgl_major(lwjgl_version);

    Json out = Json::object();
    out["assetIndex"] = member_or_null(input, "assetIndex");
    out["compatibleJavaMajors"] = Json::array({8, 17, 21});
    out["formatVersion"] = 1;
    out["libraries"] = std::move(kept);
    out["mainClass"] = member_or_null(input, "mainClass");
    out["mainJar"] = std::move(main_jar);
    out["minecraftArguments"] = arguments_text;
    out["name"] = "Minecraft";
    out["releaseTime"] = member_or_null(input, "releaseTime");
    Json requirement = Json::object();
    requirement["suggests"] = lwjgl_version;
    // Has to agree with lwjgl_uid, whose result names the LWJGL component in mmc-pack.json; change
    // the two together.
    requirement["uid"] = major == "3" ? "org.lwjgl3" : "org.lwjgl";
    out["requires"] = Json::array({std::move(requirement)});
    out["type"] = member_or_null(input, "type");
    out["uid"] = "net.minecraft";
    out["version"] = version_id;
    // Without traits the key is left out, not written as an empty array.
    if (!traits.empty()) out["+traits"] = std::move(traits);
    // Copied whole, including elements that are objects, unlike the game arguments above. The key
    // is left out when there is no such array, but an empty array is still written.
    const Json* jvm = arguments ? member(*arguments, "jvm") : nullptr;
    if (jvm && jvm->is_array()) out["+jvmArgs"] = *jvm;
    return platform::to_pretty_json(out);
}

}  // namespace vandrel::actions::mmc_pack
