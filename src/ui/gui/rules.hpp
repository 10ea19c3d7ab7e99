#pragma once
// The form's rules as functions over plain values: which game versions the drop-down offers, which
// of them its pop-up lists for the typed text, which loader release stays chosen, and the texts
// that follow the target.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace vandrel::ui::gui {

// What the form installs, held in one byte. Nothing stores or sends it, so nothing outside the
// program depends on these values.
enum class InstallTarget : std::uint8_t { Client = 0, Server = 1, MultiMC = 2 };

// "server" for a server, "client" for the launcher and for an instance.
std::string_view side_text(InstallTarget target);

// The ids of the game versions, in manifest order, whose intermediary mappings exist for the
// target's side (the plain id, else the id with "-" and the side text) and whose type the two
// boxes let through: releases always, snapshots with `show_snapshots`, historical types with
// `show_historical`, and with both boxes every type ("pending" included).
std::vector<std::string> filter_versions(std::span<const net::manifest::MinecraftVersion> versions,
                                         std::span<const std::string> intermediary_versions, InstallTarget target,
                                         bool show_snapshots, bool show_historical);

// Whether the version pop-up lists `entry` for the typed text: any entry for an empty text, else
// one that contains the text regardless of letter case.
bool popup_lists(std::string_view entry, std::string_view typed);

// Whether the loader version list offers the release: stable ones always, betas with the box on.
bool loader_offered(const net::meta::LoaderVersion& release, bool show_betas);

// The releases of a loader type; a type the service did not list has none.
std::span<const net::meta::LoaderVersion> loader_releases(const net::meta::LoaderVersionMap& loaders,
                                                          net::meta::LoaderType type);

// The loader version the window starts with: the service's first Fabric release, stable or not
// (the betas box only counts once the form reselects), or the empty text when there is none.
std::string initial_loader_version(const net::meta::LoaderVersionMap& loaders);

// The loader version chosen after a frame: `current` while it names a release of the list and
// nothing forced a new choice (the type or the betas box changed), else the first release the list
// offers, or the empty text when it offers none.
std::string reselect_loader_version(std::span<const net::meta::LoaderVersion> releases, std::string_view current,
                                    bool show_betas, bool forced);

// The label of the folder row: an instance zip is an output file, everything else is installed.
std::string_view location_label(InstallTarget target, bool generate_zip);

}  // namespace vandrel::ui::gui
