#pragma once
// Installation into the official game launcher's folder: the vanilla and the loader launch JSON as
// version files under "versions", and a profile entry in the launcher's profiles file.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "net/manifest.hpp"
#include "net/meta.hpp"
#include "platform/timestamp.hpp"

namespace vandrel::actions::client {

inline constexpr const char* LOG_TARGET = "vandrel_installer_rs::actions::client";

// Writes both version files into `dir` (created when missing; used by its canonical path) and, when
// `generate_profile` is set, adds or updates the launcher profile. Each file appears whole or not
// at all, but nothing is rolled back on failure.
void install(const net::manifest::MinecraftVersion& version, net::meta::LoaderType type,
             const net::meta::LoaderVersion& loader, const std::filesystem::path& dir, bool generate_profile);

// Points the launcher profile of this loader and game version at `profile_id`, creating the profile
// when the launcher does not have it yet. Only that one entry of the profiles file changes.
// Installations that run at the same time take turns, through an advisory lock on the file named
// like the profiles file with ".lock" appended, in `dir` (never beside a link's target); a wait for
// it is logged first. Only a regular profiles file is read.
void update_profiles(const std::filesystem::path& dir, const std::string& profile_id,
                     const net::manifest::MinecraftVersion& version, net::meta::LoaderType type);

// "Vandrel (Fabric) 1.8.9": the profile's key under "profiles" and its "name".
std::string profile_name(net::meta::LoaderType type, std::string_view game_id);

// The profiles document with the named profile added or pointed at `profile_id`, as compact JSON.
// `document` is the file's bytes. `now` is read once for "created" and again for "lastUsed", and
// only when a new entry is made. Throws InstallerError with the launcher-facing messages.
std::string updated_profiles_document(std::string_view document, std::string_view name,
                                      std::string_view profile_id, const std::function<platform::Timestamp()>& now);

// Standard Base64 alphabet without the "=" padding.
std::string base64_unpadded(std::span<const unsigned char> bytes);

}  // namespace vandrel::actions::client
