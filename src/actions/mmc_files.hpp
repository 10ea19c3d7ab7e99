#pragma once
// The texts of a MultiMC/Prism Launcher instance, computed without touching the network or the
// disk: the three filled templates, the library upgrade patches and their pack components, and the
// game patch made from the game's vanilla launch JSON. The launcher reads these files, so their
// keys, order and layout are fixed byte for byte.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/maven.hpp"
#include "net/meta.hpp"

namespace vandrel::actions::mmc_pack {

// Every value that goes into the templates. The JSON texts take each value as the contents of a
// JSON string, so a quotation mark or a backslash stays inside its string; instance.cfg takes it
// as it is, and refuses a value that would break its lines.
struct TemplateValues {
    std::string mc_version;          // the game version's id
    std::string intermediary_ver;    // the intermediary entry's version
    std::string intermediary_maven;  // the entry's coordinates without ":" and the version
    std::string loader_version;
    std::string loader_name;         // "Fabric Loader" / "Quilt Loader"
    std::string loader_uid;          // "net.fabricmc.fabric-loader" / "org.quiltmc.quilt-loader"
    std::string lwjgl_version;
    std::string lwjgl_major_ver;     // the first character of lwjgl_version
    std::string lwjgl_uid;           // "org.lwjgl3" for LWJGL 3, else "org.lwjgl"
};

// Fills in the loader, LWJGL and intermediary parts from their sources; the LWJGL major character
// and uid are derived from `lwjgl_version` (an empty one is refused).
TemplateValues template_values(std::string_view mc_version, std::string_view intermediary_ver,
                               std::string_view intermediary_maven, net::meta::LoaderType type,
                               std::string_view loader_version, std::string_view lwjgl_version);

// The first character of the LWJGL version (all of its UTF-8 bytes). Throws InstallerError when
// the version is empty.
std::string lwjgl_major(std::string_view lwjgl_version);
// "org.lwjgl3" when the version starts with the digit 3, else "org.lwjgl".
std::string_view lwjgl_uid(std::string_view lwjgl_version);

// "instance.cfg": six lines, no line feed after the last. A version id holding CR, LF or NUL is
// refused (InstallerError): it would add lines of its own.
std::string instance_cfg(const TemplateValues& values);
// "patches/net.fabricmc.intermediary.json": 19 lines, each ending in a line feed.
std::string intermediary_patch(const TemplateValues& values);
// The filled mmc-pack template, still as text (it becomes JSON only when read).
std::string mmc_pack_text(const TemplateValues& values);
// The filled mmc-pack template read as an order-keeping JSON document.
nlohmann::ordered_json mmc_pack_document(const TemplateValues& values);

// Throws InstallerError when the name holds fewer than two ":".
net::InstanceComponent library_coordinates(std::string_view name);
// The one-line library upgrade patch "patches/<uid>.json" (no line feed at its end), each value
// written as the contents of a JSON string.
std::string library_patch(const net::meta::ProfileJsonLibrary& library, const net::InstanceComponent& coordinates);
// The pack component that names that patch: cachedName, cachedVersion, uid.
nlohmann::ordered_json library_component(const net::InstanceComponent& coordinates);

// "patches/net.minecraft.json" from the vanilla launch JSON text: pretty JSON without a final line
// feed. `version_id` is the game version's id (never the vanilla id). Throws InstallerError for a
// text that is not JSON, a launch JSON without a client download object or without a library
// array, and an empty LWJGL version.
std::string game_patch(std::string_view launch_json, std::string_view version_id, std::string_view lwjgl_version);

}  // namespace vandrel::actions::mmc_pack
