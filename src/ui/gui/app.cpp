/*
 * Does the work behind the installer window: it loads the version lists, filters them, and runs
 * installations and folder pickers in the background. `App::create` fills the state once, and
 * later calls act on the form's current fields. The spawned tasks receive copies or moved values
 * rather than the `App` itself. An installation's outcome comes back through the handle in
 * `installation`, which `monitor_installation` polls, and a chosen folder through `pick_channel`,
 * which `take_folder_pick` polls.
 */
#include "ui/gui/app.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "actions/client.hpp"
#include "actions/mmc_pack.hpp"
#include "actions/server.hpp"
#include "errors.hpp"
#include "net/settings.hpp"
#include "platform/dialogs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "ui/locations.hpp"

namespace vandrel::ui::gui {

using net::meta::LoaderVersion;

void PickChannel::Sender::send(PickItem item) const {
    std::lock_guard guard(queue_->mutex);
    queue_->items.push_back(std::move(item));
}

// Does not wait for an item. The outer optional says whether a picker has ended; the item inside
// may itself be empty, meaning it ended without a usable folder.
std::optional<PickItem> PickChannel::try_receive() {
    std::lock_guard guard(queue_->mutex);
    if (queue_->items.empty()) return std::nullopt;
    PickItem item = std::move(queue_->items.front());
    queue_->items.pop_front();
    return item;
}

// `post_` is called with the mutex held, so `detach` cannot return while a call is under way.
void Repainter::request() {
    std::lock_guard guard(mutex_);
    if (post_) post_();
}

// Later requests do nothing, so a picker task that outlives the window may still hold the
// repainter and call it.
void Repainter::detach() {
    std::lock_guard guard(mutex_);
    post_ = nullptr;
}

namespace {

// The start-up fetches drop their failures: the window opens with that list empty.
template <class Fetch>
auto fetched_or_empty(const Fetch& fetch) -> decltype(fetch()) {
    // Only `InstallerError` becomes an empty list; any other exception leaves `App::create`.
    try {
        return fetch();
    } catch (const InstallerError&) {
        return {};
    }
}

// Whether a folder picker's answer can become the folder text: the absolute path, in UTF-8, of a
// folder that exists. A picker may answer "yes" with a text that names no folder at all: zenity
// prints "(null)" for a folder whose name is not UTF-8, which as a relative path would put the
// installation into a folder of that name under the current one.
bool names_a_folder(const std::string& answer) {
    if (!text::is_valid_utf8(answer)) return false;
    const std::filesystem::path path(answer);
    // With an error code, a folder that cannot be examined counts as "not a directory" instead of
    // throwing.
    std::error_code ignored;
    return path.is_absolute() && std::filesystem::is_directory(path, ignored);
}

std::string unusable_folder_text(std::string_view answer) {
    return "The folder picker answered " + text::quoted_value(answer) +
           ", which is not the path of an existing folder, so the location stays as it was.\n"
           "The folder's name may not be valid UTF-8, which the picker cannot pass on; its path can be "
           "typed into the location field instead.";
}

}  // namespace

VersionSources version_services() {
    return {[] { return net::manifest::fetch_versions().versions; }, net::meta::fetch_intermediary_versions,
            net::meta::fetch_loader_versions};
}

// The fetches run one after another on the calling thread. The initial loader version needs the
// loader list, and the filter needs both the Minecraft and Intermediary lists, so those steps
// follow the fetches. Each must cope with empty lists.
App App::create(const VersionSources& sources) {
    log::info(LOG_TARGET, "Loading versions...");
    App app;
    app.minecraft_versions = fetched_or_empty(sources.game_versions);
    for (auto& [id, release] : fetched_or_empty(sources.intermediary_versions)) app.intermediary_versions.push_back(id);
    log::info(LOG_TARGET, "Loaded {} Minecraft versions", app.minecraft_versions.size());
    log::info(LOG_TARGET, "Loaded {} Intermediary versions", app.intermediary_versions.size());
    app.loader_versions = fetched_or_empty(sources.loader_versions);
    log::info(LOG_TARGET, "Loaded versions for {} loaders", app.loader_versions.size());
    app.loader_version = initial_loader_version(app.loader_versions);
    app.client_dir = dot_minecraft_location();
    app.mmc_dir = current_location();
    app.server_dir = server_location();
    app.filter_minecraft_versions();
    return app;
}

// Returns a reference to the field itself, so `take_folder_pick` can assign through it.
std::string& App::dir_of(InstallTarget which) {
    switch (which) {
        case InstallTarget::Client:
            return client_dir;
        case InstallTarget::Server:
            return server_dir;
        case InstallTarget::MultiMC:
            break;
    }
    return mmc_dir;
}

// `shown_versions` is a derived list: run this again after changing the target, either switch or a
// source list, or the display keeps the old selection.
void App::filter_minecraft_versions() {
    shown_versions = filter_versions(minecraft_versions, intermediary_versions, target, show_snapshots, show_historical);
    log::info(LOG_TARGET, "Filtered {} valid minecraft versions to display out of {} total", shown_versions.size(),
              minecraft_versions.size());
}

void App::run_installation() {
    // The match is exact: with only "1.20.1" in the list, an input of "1.20" finds nothing and no
    // task is started.
    const auto version = std::find_if(minecraft_versions.begin(), minecraft_versions.end(),
                                      [&](const net::manifest::MinecraftVersion& v) { return v.id == version_input; });
    if (version == minecraft_versions.end()) {
        display_dialog("Installation Failed", "No supported Minecraft version is selected");
        return;
    }
    // Kept in a local because `release` points into it until the task has copied the entry.
    const auto releases = loader_releases(loader_versions, loader_type);
    const auto release = std::find_if(releases.begin(), releases.end(),
                                      [&](const LoaderVersion& r) { return r.version == loader_version; });
    if (release == releases.end()) {
        display_dialog("Installation Failed",
                       "No " + std::string(net::meta::long_display_name(loader_type)) + " version is selected");
        return;
    }
    // The task owns copies: what the form changes later belongs to the next installation.
    installation = platform::spawn<std::monostate>(
        [version = *version, type = loader_type, release = *release, dir = std::filesystem::path(dir_of(target)),
         target = target, generate_profile = generate_profile, download_minecraft = download_minecraft,
         copy_profile_path = copy_profile_path, generate_zip = generate_zip] {
            // A failure of any kind, one to get memory included, is the installation's failure
            // and reaches the user as such.
            platform::as_installer_failure([&] {
                // This `target` is the captured copy, taken together with `dir`, so the action and
                // its folder always belong together.
                switch (target) {
                    case InstallTarget::Client:
                        actions::client::install(version, type, release, dir, generate_profile);
                        break;
                    case InstallTarget::Server:
                        actions::server::install(version, type, release, dir, download_minecraft);
                        break;
                    case InstallTarget::MultiMC:
                        actions::mmc_pack::install(version, type, release, dir, copy_profile_path, generate_zip);
                        break;
                }
            });
            // The value carries nothing: returning at all means success, and a failure travels as
            // an exception that `wait` raises in `report_installation`.
            return std::monostate{};
        });
}

// Returns an empty handle while nothing is installed or the work is still running. A finished
// installation is handed to a second task, so showing its result does not hold up the caller.
platform::TaskHandle<DialogTask> App::monitor_installation() {
    if (!installation || !installation->is_finished()) return {};
    InstallationTask finished = std::move(*installation);
    // Clearing the field makes the next call stop at its first test, so each installation is
    // reported once.
    installation.reset();
    return platform::spawn<DialogTask>(
        [finished = std::move(finished)]() mutable { return report_installation(std::move(finished)); });
}

DialogTask report_installation(InstallationTask installation) {
    std::string failure;
    try {
        installation.wait();
        return display_dialog_ext(
            "Installation Successful",
            "Vandrel has been successfully installed.\n"
            "Most mods require that you also download the Vandrel Standard Libraries mod and place "
            "it in your mods folder.\n"
            "Would you like to open VSL's modrinth page now?",
            MessageButtons::YesNo, [](MessageAnswer answer) {
                // The order matters: the page is opened only after a Yes, and the fallback dialog
                // with the address appears only if opening it fails.
                if (answer != MessageAnswer::Yes || platform::open_web_page(net::VSL_PAGE_URL)) return;
                display_dialog("Failed to open modrinth",
                               std::string("Failed to open modrinth page for Vandrel Standard "
                                           "Libraries.\nYou can find it at ") +
                                   net::VSL_PAGE_URL);
            });
    } catch (const InstallerError& error) {
        failure = error.message;
    } catch (const platform::TaskJoinError& error) {
        // Covers a task that ended without delivering either a value or an `InstallerError`; both
        // handlers share the log entry and dialog below.
        failure = "The installation ended without a result: " + error.description;
    }
    log::error(LOG_TARGET, "{}", log::Own{failure});
    return display_dialog("Installation Failed", "Failed to install: " + failure);
}

void App::add_location_picker(const WindowFrame& frame) {
    // The target is remembered with the request, so a folder picked for the client goes to
    // `client_dir` even if `target` has changed by then.
    platform::spawn<std::monostate>([sender = pick_channel.sender(), which = target, start = dir_of(target),
                                     parent = frame.native_window, repainter = frame.repainter] {
        // Only an item enables the form again, so one is sent however the picker ends.
        PickItem item;
        try {
            auto path = platform::pick_folder(start, parent);
            // No path means no choice was made: `item` stays empty and no dialog is shown.
            if (path && names_a_folder(*path))
                item = FilePickResult{std::move(*path), which};
            else if (path)
                display_dialog("Unusable Folder", unusable_folder_text(*path));
        } catch (...) {
            // An exception escaping here would skip the send and leave `picking` set.
            item.reset();
        }
        // Sent before the repaint request, so the frame it triggers can already find the item.
        sender.send(std::move(item));
        if (repainter) repainter->request();
        return std::monostate{};
    });
    // Set once the picker is on its way: a picker that could not be started leaves the form usable.
    picking = true;
}

// Takes at most one item per call. An empty item still ends `picking` but leaves the folder text
// alone.
void App::take_folder_pick() {
    auto item = pick_channel.try_receive();
    if (!item) return;
    picking = false;
    if (*item) dir_of((*item)->target) = std::move((*item)->path);
}

}  // namespace vandrel::ui::gui
