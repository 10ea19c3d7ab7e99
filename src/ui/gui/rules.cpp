/*
 * Computes the form's choices from the arguments alone, with no state kept between calls. The
 * version list is narrowed twice, first by side and type, then by the typed text. For loaders,
 * loader_releases picks one type's list and reselect_loader_version walks it with loader_offered,
 * so the drop-down and the automatic choice obey the same beta rule.
 */
#include "ui/gui/rules.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace vandrel::ui::gui {

std::string_view side_text(InstallTarget target) { return target == InstallTarget::Server ? "server" : "client"; }

std::vector<std::string> filter_versions(std::span<const net::manifest::MinecraftVersion> versions,
                                         std::span<const std::string> intermediary_versions, InstallTarget target,
                                         bool show_snapshots, bool show_historical) {
    const auto listed = [&](const std::string& id) {
        return std::find(intermediary_versions.begin(), intermediary_versions.end(), id) != intermediary_versions.end();
    };
    const std::string suffix = "-" + std::string(side_text(target));
    std::vector<std::string> shown;
    for (const auto& version : versions) {
        // For a server, "1.2.5" passes if the mappings hold "1.2.5" or "1.2.5-server";
        // "1.2.5-client" alone drops it.
        if (!listed(version.id) && !listed(version.id + suffix)) continue;
        const bool type_shown = version.type == "release" || (show_snapshots && version.type == "snapshot") ||
                                (show_historical && version.is_historical()) || (show_snapshots && show_historical);
        if (type_shown) shown.push_back(version.id);
    }
    return shown;
}

bool popup_lists(std::string_view entry, std::string_view typed) {
    const auto found = std::search(entry.begin(), entry.end(), typed.begin(), typed.end(),
                                   [](char a, char b) { return text::ascii_lower(a) == text::ascii_lower(b); });
    // std::search finds an empty text at entry.begin(), which equals entry.end() when the entry is
    // empty too, so an empty text is tested on its own.
    return typed.empty() || found != entry.end();
}

bool loader_offered(const net::meta::LoaderVersion& release, bool show_betas) {
    return show_betas || release.is_stable();
}

std::span<const net::meta::LoaderVersion> loader_releases(const net::meta::LoaderVersionMap& loaders,
                                                          net::meta::LoaderType type) {
    const auto found = loaders.find(type);
    if (found == loaders.end()) return {};
    // A view into the map's own list, so it must not outlive the map or a change to that list.
    return found->second;
}

std::string initial_loader_version(const net::meta::LoaderVersionMap& loaders) {
    const auto fabric = loader_releases(loaders, net::meta::LoaderType::Fabric);
    return fabric.empty() ? std::string() : fabric.front().version;
}

std::string reselect_loader_version(std::span<const net::meta::LoaderVersion> releases, std::string_view current,
                                    bool show_betas, bool forced) {
    const bool known = std::any_of(releases.begin(), releases.end(),
                                   [&](const net::meta::LoaderVersion& r) { return r.version == current; });
    // A known beta stays chosen when unforced, even with show_betas off, since loader_offered is
    // not asked here.
    if (known && !forced) return std::string(current);
    for (const auto& release : releases) {
        if (loader_offered(release, show_betas)) return release.version;
    }
    return {};
}

std::string_view location_label(InstallTarget target, bool generate_zip) {
    return target == InstallTarget::MultiMC && generate_zip ? "Output Location" : "Install Location";
}

}  // namespace vandrel::ui::gui
