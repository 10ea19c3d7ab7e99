/*
 * Tests the way from the programs that show boxes up to the location picker, with fake zenity,
 * kdialog and xdg-open whose status and output each test sets. The platform calls come first:
 * their arguments, and how status and output become an answer. The display functions add a log
 * record and return while the box is still open. The picker works on a task, sends its answer
 * through the app's channel and then asks for a repaint. Tests that read the pick wait for that
 * request first, since an earlier take_folder_pick could find the channel empty.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "gui_fake_desktop.hpp"
#include "platform/dialogs.hpp"
#include "platform/log.hpp"
#include "ui/gui/app.hpp"
#include "ui/gui/dialogs.hpp"

using namespace vandrel;
using namespace vandrel::ui::gui;
using vandrel::testing::DesktopCall;
using vandrel::testing::FakeDesktop;

namespace {

// The exit status is read according to the buttons: 1 is No for a question but Cancel for a plain
// box. The other nonzero statuses tried on a question, 5 and 2, are Cancel.
TEST(MessageBox, ProgramArgumentsAndAnswers) {
    struct Case {
        const char* program;
        MessageButtons buttons;
        int status;
        MessageAnswer answer;
    };
    const Case cases[] = {
        {"zenity", MessageButtons::Ok, 0, MessageAnswer::Ok},
        {"zenity", MessageButtons::Ok, 1, MessageAnswer::Cancel},
        {"zenity", MessageButtons::YesNo, 0, MessageAnswer::Yes},
        {"zenity", MessageButtons::YesNo, 1, MessageAnswer::No},
        {"zenity", MessageButtons::YesNo, 5, MessageAnswer::Cancel},
        {"kdialog", MessageButtons::Ok, 0, MessageAnswer::Ok},
        {"kdialog", MessageButtons::YesNo, 0, MessageAnswer::Yes},
        {"kdialog", MessageButtons::YesNo, 1, MessageAnswer::No},
        {"kdialog", MessageButtons::YesNo, 2, MessageAnswer::Cancel},
    };
    // Texts that a shell or a markup reader would take apart.
    const std::string title = "-Title <b>&amp;";
    // The line feed before $HOME is real, while the last two characters are a backslash and an n.
    // Both have to arrive unchanged.
    const std::string text = "Failed to install: \"a\" & <b>\n$HOME `x` \\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.program << " status " << c.status);
        FakeDesktop desktop;
        desktop.add(c.program, c.status);
        EXPECT_EQ(platform::show_message_box(title, text, c.buttons), c.answer);
        const bool yes_no = c.buttons == MessageButtons::YesNo;
        // zenity takes title and text joined to their options, so a title that starts with "-"
        // cannot be read as an option there.
        DesktopCall expected =
            std::string(c.program) == "zenity"
                ? DesktopCall{"zenity", {yes_no ? "--question" : "--info", "--no-markup", "--title=" + title, "--text=" + text}}
                : DesktopCall{"kdialog", {"--title", title, yes_no ? "--yesno" : "--msgbox", text}};
        // Every box is an information; zenity's question takes that icon (kdialog cannot).
        if (yes_no && expected.program == "zenity") expected.args.push_back("--icon-name=dialog-information");
        EXPECT_EQ(desktop.next_call(), expected);
    }
}

TEST(MessageBox, ZenityIsPreferredAndNoProgramIsACancel) {
    {
        FakeDesktop desktop;
        // Added before zenity, so a choice by order of adding would pick the wrong one.
        desktop.add("kdialog");
        desktop.add("zenity");
        EXPECT_EQ(platform::show_message_box("t", "d", MessageButtons::Ok), MessageAnswer::Ok);
        EXPECT_EQ(desktop.next_call().program, "zenity");
    }
    FakeDesktop nothing;
    EXPECT_EQ(platform::show_message_box("t", "d", MessageButtons::YesNo), MessageAnswer::Cancel);
    EXPECT_EQ(platform::pick_folder("/srv", 7), std::nullopt);
}

// zenity's start folder gets a closing slash only if it has none: /home/p/.minecraft gains one and
// /srv/ stays as it is. An empty start or a missing parent leaves its option out. -server needs ./
// in front for kdialog, where it is an argument of its own, but not for zenity, where it follows
// --filename=.
TEST(FolderPicker, ArgumentsForStartFolderAndParent) {
    struct Case {
        const char* program;
        const char* start;
        std::optional<std::uint64_t> parent;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        // zenity opens inside a folder only when its name ends with "/".
        {"zenity", "/home/p/.minecraft", 4194307, {"--file-selection", "--directory", "--filename=/home/p/.minecraft/", "--attach=4194307"}},
        {"zenity", "/srv/", std::nullopt, {"--file-selection", "--directory", "--filename=/srv/"}},
        {"zenity", "", 12, {"--file-selection", "--directory", "--attach=12"}},
        {"kdialog", "/srv/games", 12, {"--getexistingdirectory", "/srv/games", "--attach", "12"}},
        {"kdialog", "", std::nullopt, {"--getexistingdirectory"}},
        // A folder text that kdialog would read as an option.
        {"kdialog", "-server", std::nullopt, {"--getexistingdirectory", "./-server"}},
        {"kdialog", "--help", std::nullopt, {"--getexistingdirectory", "./--help"}},
        {"zenity", "-server", std::nullopt, {"--file-selection", "--directory", "--filename=-server/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.program << " " << c.start);
        FakeDesktop desktop;
        desktop.add(c.program, 0, "/picked\n");
        EXPECT_EQ(platform::pick_folder(c.start, c.parent), "/picked");
        EXPECT_EQ(desktop.next_call(), (DesktopCall{c.program, c.args}));
    }
}

// Just one line feed is cut, so "/srv/line\n\n" keeps the one that belongs to the name. Spaces and
// bytes that are not UTF-8 pass through. Status 1 means no folder, even when a path was printed.
TEST(FolderPicker, AnswerIsTheOutputWithoutItsLastLineFeed) {
    struct Case {
        int status;
        std::string output;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {0, "/srv/games\n", "/srv/games"},
        {0, "/srv/games", "/srv/games"},
        {0, "/srv/line\n\n", "/srv/line\n"},
        {0, " /srv/spaced \n", " /srv/spaced "},
        {0, "/srv/g\xff\xfe\n", "/srv/g\xff\xfe"},
        // An empty answer names no folder.
        {0, "\n", std::nullopt},
        {0, "", std::nullopt},
        {1, "", std::nullopt},
        {1, "/srv/games\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        FakeDesktop desktop;
        desktop.add("zenity", c.status, c.output);
        EXPECT_EQ(platform::pick_folder("", std::nullopt), c.path);
        desktop.next_call();
    }
}

// Only status 0 counts as opened; a missing opener gives false as well.
TEST(WebPage, OpenerExitStatusIsTheOutcome) {
    for (const int status : {0, 1, 3}) {
        FakeDesktop desktop;
        desktop.add("xdg-open", status);
        EXPECT_EQ(platform::open_web_page("https://modrinth.com/mod/vsl"), status == 0);
        EXPECT_EQ(desktop.next_call(), (DesktopCall{"xdg-open", {"https://modrinth.com/mod/vsl"}}));
    }
    FakeDesktop nothing;
    EXPECT_FALSE(platform::open_web_page("https://modrinth.com/mod/vsl"));
}

class Dialogs : public ::testing::Test {
protected:
    // Starts the logger at info level, so a test that needs another level cannot build on this
    // fixture.
    void SetUp() override { log::init_with("vandrel_installer_rs=info", false); }
};

TEST_F(Dialogs, DisplayIsLoggedAndReturnsBeforeTheAnswer) {
    FakeDesktop desktop;
    desktop.add("zenity", 0, "", FakeDesktop::Answer::WhenReleased);
    std::promise<MessageAnswer> answered;
    ::testing::internal::CaptureStderr();
    // Runs on a thread of its own so that the test can watch whether the call returns. The box
    // stays open until the release below, and a call that waited for the answer would still be
    // busy then.
    auto shown = std::async(std::launch::async, [&] {
        return display_dialog_ext("Installation Successful", "line one\nline two", MessageButtons::YesNo,
                                  [&](MessageAnswer answer) { answered.set_value(answer); });
    });
    EXPECT_EQ(desktop.next_call(), (DesktopCall{"zenity", {"--question", "--no-markup", "--title=Installation Successful",
                                                           "--text=line one\nline two",
                                                           "--icon-name=dialog-information"}}));
    // The box is up and the user has not answered: the call is back all the same. (The bound only
    // turns a call that waits for the answer into a failure instead of a hang.)
    const bool returned = shown.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    auto answer = answered.get_future();
    const bool answered_early = answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    // The future of std::async waits for its thread when destroyed, so if the call did block on
    // the answer, leaving without this release would hang the test.
    desktop.release("zenity");
    EXPECT_TRUE(returned);
    EXPECT_FALSE(answered_early);
    EXPECT_EQ(answer.get(), MessageAnswer::Yes);
    shown.get().wait();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Skips the header up to and including "] ". The log indents the second line, though the box
    // got the text as it was.
    EXPECT_EQ(logged.substr(logged.find(']') + 2),
              "Displaying dialog: Installation Successful: line one\n    line two\n");
    EXPECT_NE(logged.find("INFO  vandrel_installer_rs::ui::gui]"), std::string::npos);
}

TEST_F(Dialogs, PlainDialogHasAnOkButton) {
    FakeDesktop desktop;
    desktop.add("zenity", 0);
    ::testing::internal::CaptureStderr();
    DialogTask shown = display_dialog("Installation Failed", "No supported Minecraft version is selected");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(desktop.next_call(), (DesktopCall{"zenity", {"--info", "--no-markup", "--title=Installation Failed",
                                                           "--text=No supported Minecraft version is selected"}}));
    EXPECT_EQ(logged.substr(logged.find(']') + 2),
              "Displaying dialog: Installation Failed: No supported Minecraft version is selected\n");
    shown.wait();
}

// The process has one logger, started once: this one runs in a process of its own.
TEST(DialogRecords, BoxIsShownWhenItsRecordIsFilteredOut) {
    // The threadsafe style runs the test binary anew for the child, so no other test has started
    // the logger there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the box was shown, and "^$" demands that it wrote nothing to
    // standard error, so the record was dropped. std::exit does not destroy local objects, so the
    // inner braces end the FakeDesktop beforehand and shown carries the result out.
    EXPECT_EXIT(
        {
            log::init_with("vandrel_installer_rs=warn", false);
            bool shown = false;
            {
                FakeDesktop desktop;
                desktop.add("zenity", 0);
                display_dialog("Installation Failed", "No supported Minecraft version is selected").wait();
                shown = desktop.next_call().args.at(2) == "--title=Installation Failed";
            }
            std::exit(shown ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST_F(Dialogs, UnshowableBoxAnswersCancelAndLogsNothingMore) {
    FakeDesktop nothing;
    std::promise<MessageAnswer> answered;
    ::testing::internal::CaptureStderr();
    // The returned task is not kept; the promise tells when the callback has run. Reading the log
    // after that shows that the missing program added no second record.
    display_dialog_ext("t", "d", MessageButtons::YesNo, [&](MessageAnswer answer) { answered.set_value(answer); });
    EXPECT_EQ(answered.get_future().get(), MessageAnswer::Cancel);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.substr(logged.find(']') + 2), "Displaying dialog: t: d\n");
}

// A window stand-in: counts repaint requests and lets the test wait for one.
struct RepaintProbe {
    // A promise can be fulfilled once and hands out its future once, so a probe serves one request
    // and one wait. The lambda below keeps this, so the probe must not be copied or moved and has
    // to outlive the request.
    std::promise<void> requested;
    std::shared_ptr<Repainter> repainter =
        std::make_shared<Repainter>([this] { requested.set_value(); });
    void wait() { requested.get_future().get(); }
};

// Three different folders, so a pick stored under the wrong target is noticed.
App app_with_folders() {
    App app;
    app.client_dir = "/home/p/.minecraft";
    app.mmc_dir = "/home/p";
    app.server_dir = "/home/p/server";
    return app;
}

TEST(LocationPicker, PickGoesToTheTargetItWasOpenedFor) {
    vandrel::testing::TempDir dir;
    const std::string picked = (dir.path / "picked").string();
    // The picked folder must exist, because the picker refuses a path that is no existing folder.
    std::filesystem::create_directory(picked);
    for (const InstallTarget target : {InstallTarget::Client, InstallTarget::Server, InstallTarget::MultiMC}) {
        SCOPED_TRACE(int(target));
        FakeDesktop desktop;
        desktop.add("zenity", 0, picked + "\n");
        App app = app_with_folders();
        app.target = target;
        RepaintProbe probe;
        app.add_location_picker(WindowFrame{probe.repainter, 99});
        EXPECT_TRUE(app.picking);
        const DesktopCall call = desktop.next_call();
        EXPECT_EQ(call.args.at(2), "--filename=" + app_with_folders().dir_of(target) + "/");
        EXPECT_EQ(call.args.at(3), "--attach=99");
        // The target changes while the picker is open; the folder still goes where it was asked for.
        app.target = InstallTarget::Client;
        probe.wait();
        app.take_folder_pick();
        EXPECT_FALSE(app.picking);
        // The picked path may appear only under the target the picker was opened for. For Server
        // and MultiMC the target has since changed to Client, so a pick that followed the current
        // target would turn up in client_dir.
        for (const InstallTarget other : {InstallTarget::Client, InstallTarget::Server, InstallTarget::MultiMC}) {
            App copy = app_with_folders();
            EXPECT_EQ(app.dir_of(other), other == target ? picked : copy.dir_of(other));
        }
    }
}

// A cancel, an empty answer and a missing program pass in silence, while a relative path, a file,
// a folder that does not exist or a name that is not UTF-8 brings up a box. In each case the
// repaint still comes and picking is cleared; otherwise the form would stay disabled.
TEST(LocationPicker, NoUsableFolderChangesNothingButEnablesTheForm) {
    vandrel::testing::TempDir dir;
    vandrel::testing::put_file(dir.path / "file", "");
    // This folder does exist, so the bytes in its name are what gets it refused; the box shows
    // them escaped.
    std::filesystem::create_directory(dir.path / "g\xff\xfemes");
    struct Case {
        const char* what;
        bool program;
        int status;
        std::string output;
        // The answer as the message box quotes it, when the box is shown.
        std::optional<std::string> told;
    };
    const Case cases[] = {
        {"cancelled", true, 1, "", std::nullopt},
        {"empty answer", true, 0, "\n", std::nullopt},
        {"no dialog program", false, 0, "", std::nullopt},
        // zenity's answer for a folder whose name is not UTF-8.
        {"(null)", true, 0, "(null)\n", "\"(null)\""},
        {"a folder whose name is not UTF-8", true, 0, (dir.path / "g\xff\xfemes").string() + "\n",
         "\"" + (dir.path / "g\\xff\\xfemes").string() + "\""},
        {"a relative path", true, 0, "games\n", "\"games\""},
        {"a file", true, 0, (dir.path / "file").string() + "\n", "\"" + (dir.path / "file").string() + "\""},
        {"a folder that does not exist", true, 0, "/srv/nowhere\n", "\"/srv/nowhere\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDesktop desktop;
        if (c.program) desktop.add("zenity", c.status, c.output);
        App app = app_with_folders();
        app.target = InstallTarget::Server;
        RepaintProbe probe;
        app.add_location_picker(WindowFrame{probe.repainter, std::nullopt});
        probe.wait();
        // Takes the picker's own call off first, so that the next one can be the message box.
        if (c.program) desktop.next_call();
        app.take_folder_pick();
        EXPECT_FALSE(app.picking);
        EXPECT_EQ(app.server_dir, "/home/p/server");
        EXPECT_EQ(app.client_dir, "/home/p/.minecraft");
        EXPECT_EQ(app.mmc_dir, "/home/p");
        if (c.told) {
            EXPECT_EQ(desktop.next_call(),
                      (DesktopCall{"zenity",
                                   {"--info", "--no-markup", "--title=Unusable Folder",
                                    "--text=The folder picker answered " + *c.told +
                                        ", which is not the path of an existing folder, so the location stays "
                                        "as it was.\nThe folder's name may not be valid UTF-8, which the picker "
                                        "cannot pass on; its path can be typed into the location field instead."}}));
        }
        EXPECT_TRUE(desktop.quiet()) << "a box for an answer that was no pick";
    }
}

TEST(LocationPicker, EmptyFolderTextOpensWithoutAStartFolder) {
    FakeDesktop desktop;
    desktop.add("zenity", 1);
    // A fresh App has empty folder texts, so --filename is left out, and without a parent --attach
    // is too.
    App app;
    RepaintProbe probe;
    app.add_location_picker(WindowFrame{probe.repainter, std::nullopt});
    EXPECT_EQ(desktop.next_call(), (DesktopCall{"zenity", {"--file-selection", "--directory"}}));
    // The repaint callback points to the local probe, so the test must not leave before the
    // request has come.
    probe.wait();
}

TEST(LocationPicker, RepaintAfterTheWindowHasGoneIsDropped) {
    vandrel::testing::TempDir late;
    FakeDesktop desktop;
    desktop.add("zenity", 0, late.path.string() + "\n");
    int posted = 0;
    auto repainter = std::make_shared<Repainter>([&] { ++posted; });
    {
        // The braces end the App, and its pick channel with it, while the picker task may still be
        // at work. The task has to get through its send and its repaint request without either the
        // App or the window.
        App app;
        app.add_location_picker(WindowFrame{repainter, std::nullopt});
        // The window closes while the picker is open.
        repainter->detach();
    }
    desktop.next_call();
    // The picker task still holds its own share of the repainter; once it is the only owner left it
    // has sent its pick into a channel nobody reads, and its repaint request went nowhere.
    while (repainter.use_count() > 1) std::this_thread::yield();
    EXPECT_EQ(posted, 0);
}

}  // namespace
