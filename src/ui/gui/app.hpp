#pragma once
// The window's whole state and what it starts: the version lists fetched before the window opens,
// the form's fields, the running installation and the way back from the folder picker.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/manifest.hpp"
#include "net/meta.hpp"
#include "platform/runtime.hpp"
#include "ui/gui/dialogs.hpp"
#include "ui/gui/rules.hpp"

namespace vandrel::ui::gui {

// One successful folder pick: the folder, and the target that was chosen when the picker opened.
struct FilePickResult {
    std::string path;
    InstallTarget target;
};
// What a picker sends back: a result, or nothing when no usable folder was chosen.
using PickItem = std::optional<FilePickResult>;

// The folder-pick channel: first in, first out, unbounded, many senders and one receiver. Items
// sent after the receiver has gone are never read and go with the last sender.
class PickChannel {
    struct Queue {
        std::mutex mutex;
        std::deque<PickItem> items;
    };

public:
    class Sender {
    public:
        // Never blocks.
        void send(PickItem item) const;

    private:
        friend class PickChannel;
        explicit Sender(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
        std::shared_ptr<Queue> queue_;
    };

    PickChannel() : queue_(std::make_shared<Queue>()) {}
    Sender sender() const { return Sender(queue_); }
    // The oldest item not yet taken, without waiting; nullopt when the channel is empty.
    std::optional<PickItem> try_receive();

private:
    std::shared_ptr<Queue> queue_;
};

// A request for a new frame, callable from any thread. Once the window is gone it does nothing, so
// a task that finishes after the window closed never reaches the window system.
class Repainter {
public:
    explicit Repainter(std::function<void()> post) : post_(std::move(post)) {}
    void request();
    // The window is going away: no request reaches it from now on.
    void detach();

private:
    std::mutex mutex_;
    std::function<void()> post_;
};

// What the window gives the work it starts: the repaint request, and the native window (an X
// window id) as the parent of the dialogs it opens, when the window system has one.
struct WindowFrame {
    std::shared_ptr<Repainter> repainter;
    std::optional<std::uint64_t> native_window;
};

// Where the window's version lists come from: three fetches, run in this order, each throwing
// InstallerError when it fails.
struct VersionSources {
    std::function<std::vector<net::manifest::MinecraftVersion>()> game_versions;
    std::function<net::meta::IntermediaryMap()> intermediary_versions;
    std::function<net::meta::LoaderVersionMap()> loader_versions;
};

// The version site and the loader metadata service.
VersionSources version_services();

// An installation's result: success carries nothing; a failure is the task's InstallerError.
using InstallationTask = platform::TaskHandle<std::monostate>;

struct App {
    std::string version_input;
    std::vector<net::manifest::MinecraftVersion> minecraft_versions;
    std::vector<std::string> intermediary_versions;
    std::vector<std::string> shown_versions;
    std::string loader_version;
    net::meta::LoaderVersionMap loader_versions;
    std::string client_dir;
    std::string mmc_dir;
    std::string server_dir;
    std::optional<InstallationTask> installation;
    PickChannel pick_channel;
    bool show_snapshots = false;
    bool show_historical = false;
    net::meta::LoaderType loader_type = net::meta::LoaderType::Fabric;
    bool show_betas = false;
    bool generate_profile = true;
    bool copy_profile_path = false;
    bool generate_zip = true;
    bool download_minecraft = true;
    bool picking = false;
    InstallTarget target = InstallTarget::Client;

    // Fetches the game versions, the intermediary ids and the loader versions, one after another,
    // and fills in the defaults. A failed fetch leaves its list empty. Logs its progress.
    static App create(const VersionSources& sources = version_services());

    // The folder field of a target; every use of a target's folder goes through here.
    std::string& dir_of(InstallTarget which);

    // Rebuilds shown_versions for the target and the boxes, and logs the counts.
    void filter_minecraft_versions();

    // Starts the installation the form describes, or shows why it cannot.
    void run_installation();

    // Hands a finished installation to a task that reports its result, and gives that task, which
    // yields the box it showed; an empty handle when nothing was handed over. The frame drops it:
    // nobody waits for the report.
    platform::TaskHandle<DialogTask> monitor_installation();

    // Opens the folder picker for the current target; the form stays disabled until its answer.
    // An answer that is not the absolute path of an existing folder, in UTF-8, is no pick: the
    // folder text stays, and a message box tells the user why.
    void add_location_picker(const WindowFrame& frame);

    // Takes at most one answer of a folder picker: the form is enabled again and a chosen folder
    // goes to the target it was picked for.
    void take_folder_pick();
};

// Waits for the installation's result and shows it: the success question that offers the mod
// page, or the failure with its text. Gives the box's task.
DialogTask report_installation(InstallationTask installation);

}  // namespace vandrel::ui::gui
