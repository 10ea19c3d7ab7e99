/*
 * Drives the App state without opening a window: the tests set its fields, call what a frame would
 * call, then compare fields, log records and program calls. FakeDesktop stands in for zenity and
 * xdg-open, and the exit status given to add plays the user's answer. Log output is caught on
 * standard error and cut up by records(), so the fixture starts the logger first. Installations
 * follow one path: run_installation fills installation, the task ends, monitor_installation takes
 * it out, and its result becomes a message box. The tests wait for the task before monitoring,
 * because a running one yields nothing.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gui_fake_desktop.hpp"
#include "net/settings.hpp"
#include "platform/log.hpp"
#include "ui/gui/app.hpp"
#include "ui/locations.hpp"

using namespace vandrel;
using namespace vandrel::ui::gui;
using vandrel::net::manifest::MinecraftVersion;
using vandrel::net::meta::LoaderType;
using vandrel::net::meta::LoaderVersion;
using vandrel::testing::DesktopCall;
using vandrel::testing::FakeDesktop;

namespace {

// The messages of the log records in a captured standard error, with their level.
std::vector<std::string> records(const std::string& logged) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < logged.size()) {
        // A line feed ends a record unless four spaces follow it, the mark of a continuation line.
        // For "a\n    b\nc" the first line feed is passed over and the record is "a\n    b". At
        // the end of the text the compared remainder is empty, so the search stops there.
        std::size_t end = logged.find('\n', at);
        while (end != std::string::npos && logged.compare(end + 1, 4, "    ") == 0) end = logged.find('\n', end + 1);
        const std::string record = logged.substr(at, end - at);
        const std::size_t level = record.find(' ') + 1;
        // Five characters cover the padded level, and the message keeps the space in front of it.
        // An INFO record therefore becomes "INFO  text" with two spaces and an ERROR record "ERROR
        // text" with one, as the expected strings below are spelled.
        out.push_back(record.substr(level, 5) + record.substr(record.find("] ") + 1));
        // Without this break, at would become npos + 1, which wraps to 0, and the loop would start
        // over from the beginning without end.
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

MinecraftVersion version(std::string id, std::string type = "release") {
    MinecraftVersion v;
    v.id = std::move(id);
    v.type = std::move(type);
    return v;
}

LoaderVersion release(std::string text) {
    LoaderVersion v;
    v.version = std::move(text);
    return v;
}

// Spins without a time limit, so a task that is waiting for something must be given it before this
// call.
void wait_until_finished(const InstallationTask& task) {
    while (!task.is_finished()) std::this_thread::yield();
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override { log::init_with("vandrel_installer_rs=info", false); }
};

// Both version fetches run before either count is reported, and the loader fetch comes after that.
// A fetch that throws counts as zero, adds no record of its own and does not stop the later ones.
TEST_F(AppTest, CreateFetchesInOrderAndCountsWhatArrived) {
    // Only 1.20.1 is shown with the default settings: 24w14a is a snapshot, and 1.8.9 has an
    // intermediary entry just under the name 1.8.9-server, which does not serve the default client
    // target. That makes 1 of 3.
    const std::vector<MinecraftVersion> manifest = {version("1.20.1"), version("24w14a", "snapshot"), version("1.8.9")};
    const net::meta::IntermediaryMap intermediary = {{"1.20.1", {}}, {"24w14a", {}}, {"1.8.9-server", {}}};
    // The beta stands first in the Fabric list and is preselected although show_betas starts
    // false, so the choice goes by position.
    const net::meta::LoaderVersionMap loaders = {{LoaderType::Fabric, {release("0.17.0-beta.1"), release("0.16.14")}},
                                                 {LoaderType::Quilt, {release("0.29.0")}}};
    struct Case {
        const char* what;
        bool versions_fail, intermediary_fail, loaders_fail;
        // In the order of the records: Minecraft versions, Intermediary versions, loader types,
        // shown versions, total. Without intermediary data nothing is shown although 3 versions
        // were loaded.
        std::vector<std::string> counts;
        std::vector<std::string> shown;
        const char* loader_version;
    };
    const Case cases[] = {
        {"every fetch fails", true, true, true, {"0", "0", "0", "0", "0"}, {}, ""},
        {"only the intermediary fetch fails", false, true, false, {"3", "0", "2", "0", "3"}, {}, "0.17.0-beta.1"},
        {"every fetch succeeds", false, false, false, {"3", "3", "2", "1", "3"}, {"1.20.1"}, "0.17.0-beta.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each fetch leaves a record of its own, so that the records show when it ran.
        const auto fetch = [](const char* what, bool fail, auto value) {
            // Captures by value, since these are parameters of the outer lambda and are gone when
            // create runs the returned function.
            return [what, fail, value] {
                log::info("vandrel_installer_rs::test", "fetching {}", what);
                if (fail) throw InstallerError("failed");
                return value;
            };
        };
        ::testing::internal::CaptureStderr();
        const App app = App::create({fetch("game versions", c.versions_fail, manifest),
                                     fetch("intermediary versions", c.intermediary_fail, intermediary),
                                     fetch("loader versions", c.loaders_fail, loaders)});
        const auto logged = records(::testing::internal::GetCapturedStderr());
        EXPECT_EQ(logged, (std::vector<std::string>{
                              "INFO  Loading versions...",
                              "INFO  fetching game versions",
                              "INFO  fetching intermediary versions",
                              "INFO  Loaded " + c.counts[0] + " Minecraft versions",
                              "INFO  Loaded " + c.counts[1] + " Intermediary versions",
                              "INFO  fetching loader versions",
                              "INFO  Loaded versions for " + c.counts[2] + " loaders",
                              "INFO  Filtered " + c.counts[3] + " valid minecraft versions to display out of " +
                                  c.counts[4] + " total",
                          }));
        EXPECT_EQ(app.shown_versions, c.shown);
        EXPECT_EQ(app.loader_version, c.loader_version);
        EXPECT_EQ(app.version_input, "");
        EXPECT_EQ(app.target, InstallTarget::Client);
        EXPECT_EQ(app.loader_type, LoaderType::Fabric);
        EXPECT_TRUE(app.generate_profile && app.generate_zip && app.download_minecraft);
        EXPECT_FALSE(app.copy_profile_path || app.show_snapshots || app.show_historical || app.show_betas || app.picking);
        EXPECT_FALSE(app.installation.has_value());
        EXPECT_EQ(app.client_dir, ui::dot_minecraft_location());
        EXPECT_EQ(app.mmc_dir, ui::current_location());
        EXPECT_EQ(app.server_dir, ui::server_location());
    }
}

TEST_F(AppTest, EachTargetHasItsOwnFolder) {
    App app;
    app.client_dir = "c";
    app.mmc_dir = "m";
    app.server_dir = "s";
    // Addresses are compared, not texts, because dir_of has to return the field itself for a write
    // through it to reach the form.
    EXPECT_EQ(&app.dir_of(InstallTarget::Client), &app.client_dir);
    EXPECT_EQ(&app.dir_of(InstallTarget::MultiMC), &app.mmc_dir);
    EXPECT_EQ(&app.dir_of(InstallTarget::Server), &app.server_dir);
}

// The first pass has the client target and hides snapshots, which leaves 1.20.1: 1.19 has no
// intermediary and 1.8.9 only its server one. The second pass allows server and snapshots, so
// 24w14a joins by its plain id and 1.8.9 through 1.8.9-server. 1.19 stays out both times, giving 1
// and then 3 of 4.
TEST_F(AppTest, FilterRecordCountsShownAndTotal) {
    App app;
    app.minecraft_versions = {version("1.20.1"), version("24w14a", "snapshot"), version("1.19"), version("1.8.9")};
    app.intermediary_versions = {"1.20.1", "24w14a", "1.8.9-server"};
    // A typed version that is not in the list: filtering must neither narrow the list by it nor
    // clear it.
    app.version_input = "1.19";
    ::testing::internal::CaptureStderr();
    app.filter_minecraft_versions();
    app.target = InstallTarget::Server;
    app.show_snapshots = true;
    app.filter_minecraft_versions();
    const auto once = app.shown_versions;
    // Nothing changed: the same list, and a record again.
    app.filter_minecraft_versions();
    const auto logged = records(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "INFO  Filtered 1 valid minecraft versions to display out of 4 total",
                          "INFO  Filtered 3 valid minecraft versions to display out of 4 total",
                          "INFO  Filtered 3 valid minecraft versions to display out of 4 total",
                      }));
    EXPECT_EQ(once, (std::vector<std::string>{"1.20.1", "24w14a", "1.8.9"}));
    EXPECT_EQ(app.shown_versions, once);
    EXPECT_EQ(app.version_input, "1.19");
}

TEST_F(AppTest, FolderPicksAreTakenOneAFrame) {
    App app;
    app.client_dir = "/c";
    app.server_dir = "/s";
    app.picking = true;
    app.take_folder_pick();
    EXPECT_TRUE(app.picking) << "nothing arrived yet";

    const auto sender = app.pick_channel.sender();
    // Three answers wait at once, and each call of take_folder_pick takes one, in the order sent.
    // After the first call only the server folder has changed, the second meets the cancel, and
    // the third sets client_dir.
    sender.send(FilePickResult{"/srv/new", InstallTarget::Server});
    sender.send(std::nullopt);
    sender.send(FilePickResult{"/home/new", InstallTarget::Client});
    app.take_folder_pick();
    EXPECT_FALSE(app.picking);
    EXPECT_EQ(app.server_dir, "/srv/new");
    EXPECT_EQ(app.client_dir, "/c");
    app.picking = true;
    app.take_folder_pick();
    EXPECT_FALSE(app.picking) << "a cancel enables the form";
    EXPECT_EQ(app.client_dir, "/c");
    app.take_folder_pick();
    EXPECT_EQ(app.client_dir, "/home/new");
}

// The version text must equal a manifest id exactly: 1.2 is only the start of 1.2.5, a trailing
// space counts, and PRE1 is not pre1. On a refusal installation stays empty and one box names the
// reason.
TEST_F(AppTest, InstallWithoutAMatchingVersionOrReleaseShowsWhy) {
    struct Case {
        const char* what;
        std::string version_input;
        net::meta::LoaderVersionMap loaders;
        LoaderType type;
        std::string loader_version;
        std::string text;
    };
    // 0.16.14 exists only under Fabric, so the same text matches no release once Quilt is chosen:
    // the lookup uses the selected type's list.
    const net::meta::LoaderVersionMap both = {{LoaderType::Fabric, {release("0.16.14")}},
                                              {LoaderType::Quilt, {release("0.29.0")}}};
    const Case cases[] = {
        {"empty version", "", both, LoaderType::Fabric, "0.16.14", "No supported Minecraft version is selected"},
        {"partial version", "1.2", both, LoaderType::Fabric, "0.16.14", "No supported Minecraft version is selected"},
        {"trailing space", "1.2.5 ", both, LoaderType::Fabric, "0.16.14", "No supported Minecraft version is selected"},
        {"another letter case", "1.21-PRE1", both, LoaderType::Fabric, "0.16.14",
         "No supported Minecraft version is selected"},
        {"no loader lists", "1.2.5", {}, LoaderType::Fabric, "", "No Fabric Loader version is selected"},
        {"release of the other type", "1.2.5", both, LoaderType::Quilt, "0.16.14",
         "No Quilt Loader version is selected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDesktop desktop;
        desktop.add("zenity");
        App app;
        app.minecraft_versions = {version("1.20.1"), version("1.2.5"), version("1.21-pre1", "snapshot")};
        app.version_input = c.version_input;
        app.loader_versions = c.loaders;
        app.loader_type = c.type;
        app.loader_version = c.loader_version;
        ::testing::internal::CaptureStderr();
        app.run_installation();
        const auto logged = records(::testing::internal::GetCapturedStderr());
        EXPECT_FALSE(app.installation.has_value());
        EXPECT_EQ(logged, std::vector<std::string>{"INFO  Displaying dialog: Installation Failed: " + c.text});
        EXPECT_EQ(desktop.next_call(),
                  (DesktopCall{"zenity", {"--info", "--no-markup", "--title=Installation Failed", "--text=" + c.text}}));
    }
}

// A promise holds the task open, so the test decides when it ends. monitor_installation gives an
// invalid handle with no installation and with a running one. A finished one is moved out of the
// field and gives a valid handle, once.
TEST_F(AppTest, FinishedInstallationIsHandedToTheMonitorOnce) {
    FakeDesktop desktop;
    // The user answers No.
    desktop.add("zenity", 1);
    desktop.add("xdg-open");
    std::promise<void> finish;
    App app;
    EXPECT_FALSE(app.monitor_installation().valid());
    app.installation = platform::spawn<std::monostate>([done = finish.get_future().share()] {
        done.wait();
        return std::monostate{};
    });
    EXPECT_FALSE(app.monitor_installation().valid()) << "still running";
    ASSERT_TRUE(app.installation.has_value());
    // Has to come before the wait below, which would otherwise spin forever on a task blocked in
    // done.wait().
    finish.set_value();
    wait_until_finished(*app.installation);
    // Frame after frame: the first one hands it over, the later ones have nothing to hand.
    auto monitor = app.monitor_installation();
    EXPECT_FALSE(app.installation.has_value());
    EXPECT_FALSE(app.monitor_installation().valid());
    EXPECT_FALSE(app.monitor_installation().valid());
    ASSERT_TRUE(monitor.valid());
    // The first wait yields the dialog task, the second lasts until the answer has been dealt
    // with. Without both, the check for a quiet desktop could come too early.
    monitor.wait().wait();
    EXPECT_EQ(desktop.next_call().args.at(2), "--title=Installation Successful");
    EXPECT_TRUE(desktop.quiet()) << "one box, and No opens no page";
}

// run_installation must take its own copy of the form. The client folder is swapped for the server
// one while the task may still be running, yet the error has to name the client path. A task that
// read the form late could name the server path.
TEST_F(AppTest, InstallationKeepsTheFormAsItWasAndTakesAnyManifestVersion) {
    FakeDesktop desktop;
    desktop.add("zenity");
    vandrel::testing::TempDir dir;
    // A file where the folders would go, so that each installation fails on its folder before it
    // asks any service for anything.
    vandrel::testing::put_file(dir.path / "file", "");
    App app;
    app.minecraft_versions = {version("1.20.1"), version("1.8.9")};
    app.intermediary_versions = {"1.20.1"};
    app.filter_minecraft_versions();
    app.loader_versions = {{LoaderType::Fabric, {release("0.16.14")}}};
    app.loader_version = "0.16.14";
    // A manifest id that the drop-down does not offer still installs.
    app.version_input = "1.8.9";
    ASSERT_EQ(app.shown_versions, std::vector<std::string>{"1.20.1"});
    // Both paths lead through a regular file, so creating either folder fails with ENOTDIR.
    const std::string client = (dir.path / "file" / "client").string();
    const std::string server = (dir.path / "file" / "server").string();
    app.client_dir = client;
    ::testing::internal::CaptureStderr();
    app.run_installation();
    ASSERT_TRUE(app.installation.has_value());
    // The user moves on while it runs: target and folders change.
    app.target = InstallTarget::Server;
    app.client_dir = server;
    app.server_dir = server;
    wait_until_finished(*app.installation);
    app.monitor_installation().wait().wait();
    const std::string failure = "Failed to install: " + render_io_error(ENOTDIR, client);
    EXPECT_EQ(desktop.next_call().args.at(3), "--text=" + failure);
    // The next one takes the form as it is now.
    app.run_installation();
    ASSERT_TRUE(app.installation.has_value());
    wait_until_finished(*app.installation);
    app.monitor_installation().wait().wait();
    EXPECT_EQ(desktop.next_call().args.at(3), "--text=Failed to install: " + render_io_error(ENOTDIR, server));
    const auto logged = records(::testing::internal::GetCapturedStderr());
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[1], "INFO  Displaying dialog: Installation Failed: " + failure);
}

// The log is read before the box is waited for, so both records must be written by the time
// report_installation returns. It therefore has to wait for the installation itself, but not for
// the user.
TEST_F(AppTest, MonitorReportsFailuresAfterTheirErrorRecord) {
    struct Case {
        const char* what;
        std::function<std::monostate()> task;
        std::string text;
    };
    const Case cases[] = {
        {"installer error", []() -> std::monostate { throw InstallerError("Could not find a launcher_profiles json!"); },
         "Could not find a launcher_profiles json!"},
        {"multi-line error", []() -> std::monostate { throw InstallerError("first <b>\nsecond & third"); },
         "first <b>\nsecond & third"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDesktop desktop;
        desktop.add("zenity");
        ::testing::internal::CaptureStderr();
        DialogTask shown = report_installation(platform::spawn<std::monostate>(c.task));
        const auto logged = records(::testing::internal::GetCapturedStderr());
        std::string indented = c.text;
        // The log indents each line after the first by four spaces, while the box gets the text as
        // thrown. In the second case the line feed is at 9, the spaces fill 10 to 13, and the
        // search goes on at 14, which is at + 5.
        for (std::size_t at = indented.find('\n'); at != std::string::npos; at = indented.find('\n', at + 5))
            indented.insert(at + 1, "    ");
        EXPECT_EQ(logged, (std::vector<std::string>{"ERROR " + indented,
                                                    "INFO  Displaying dialog: Installation Failed: Failed to install: " +
                                                        indented}));
        EXPECT_EQ(desktop.next_call(), (DesktopCall{"zenity", {"--info", "--no-markup", "--title=Installation Failed",
                                                               "--text=Failed to install: " + c.text}}));
        shown.wait();
    }
}

// A std::runtime_error is not an InstallerError, so its message arrives inside the text for a task
// that panicked, in the log and in the box alike.
TEST_F(AppTest, InstallationWithoutAResultIsReportedAsAFailure) {
    FakeDesktop desktop;
    desktop.add("zenity");
    ::testing::internal::CaptureStderr();
    DialogTask shown =
        report_installation(platform::spawn<std::monostate>([]() -> std::monostate { throw std::runtime_error("kaput"); }));
    shown.wait();
    const auto logged = records(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].rfind("ERROR The installation ended without a result: task ", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find("panicked with message \"kaput\""), std::string::npos) << logged[0];
    const auto call = desktop.next_call();
    // Cutting the six characters of "ERROR " leaves the message, which the box must repeat word
    // for word, including the part not checked above.
    EXPECT_EQ(call.args.at(3), "--text=Failed to install: " + logged[0].substr(6));
}

// Statuses 1 and 5 both end at the question, as only 0 means Yes. After a Yes the page is opened,
// and a browser status of 3 adds a box that gives the page's address.
TEST_F(AppTest, SuccessOffersTheModPageAndActsOnYesOnly) {
    const DesktopCall question{"zenity",
                               {"--question", "--no-markup", "--title=Installation Successful",
                                "--text=Vandrel has been successfully installed.\nMost mods require that you also "
                                "download the Vandrel Standard Libraries mod and place it in your mods folder.\nWould "
                                "you like to open VSL's modrinth page now?",
                                "--icon-name=dialog-information"}};
    const DesktopCall browser{"xdg-open", {net::VSL_PAGE_URL}};
    const DesktopCall browser_failure{
        "zenity",
        {"--info", "--no-markup", "--title=Failed to open modrinth",
         std::string("--text=Failed to open modrinth page for Vandrel Standard Libraries.\nYou can find it at ") +
             net::VSL_PAGE_URL}};
    struct Case {
        const char* what;
        int answer;
        int browser_status;
        std::vector<DesktopCall> calls;
    };
    const Case cases[] = {
        {"No", 1, 0, {question}},
        {"the box closed otherwise", 5, 0, {question}},
        {"Yes with a working browser", 0, 0, {question, browser}},
        {"Yes without a usable browser", 0, 3, {question, browser, browser_failure}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDesktop desktop;
        desktop.add("zenity", c.answer);
        desktop.add("xdg-open", c.browser_status);
        // Once the box's task has ended its answer has been acted on.
        report_installation(platform::spawn<std::monostate>([] { return std::monostate{}; })).wait();
        for (const auto& call : c.calls) EXPECT_EQ(desktop.next_call(), call);
        EXPECT_TRUE(desktop.quiet());
    }
}

}  // namespace
