// Start-up: prepares the process, starts the task runtime and the logger, and hands the run to the
// window or to the command line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "errors.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "ui/cli.hpp"
#include "ui/gui/dialogs.hpp"
#include "ui/gui/window.hpp"
#include "version.hpp"

namespace {

constexpr const char* LOG_TARGET = "vandrel_installer_rs";

// A standard stream that is not open is opened on /dev/null, so that nothing we open later takes
// its number; a write to a closed pipe fails as an error instead of ending the process.
void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
}

int top_level(int argc, char** argv) {
    vandrel::log::init();
    vandrel::log::info(LOG_TARGET, "Vandrel Installer v{}", vandrel::VERSION);
    if (argc <= 1) {
        // Any failure of the window, a failure to get memory as much as one of the window system,
        // is reported the same way, and the command line follows.
        std::string failure;
        try {
            vandrel::ui::gui::create_window();
            return 0;
        } catch (const vandrel::InstallerError& error) {
            failure = error.message;
        } catch (...) {
            failure = vandrel::platform::unexpected_failure_text(std::current_exception());
        }
        vandrel::log::error(vandrel::ui::gui::LOG_TARGET, "{}", vandrel::log::Own{failure});
        try {
            vandrel::ui::gui::display_dialog("Vandrel Installer Error", failure);
        } catch (...) {
            // The dialog is only a courtesy: the record above says it all.
        }
    }
    return vandrel::ui::cli::run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    try {
        vandrel::platform::start_runtime();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", failure.what());
        return 101;
    }
    int status = 1;
    try {
        status = top_level(argc, argv);
    } catch (...) {
        // What failed before or around the front ends (the logger's start, say) never ends the
        // process by terminate: it is the usual failure line.
        vandrel::ui::cli::report_failure(vandrel::platform::unexpected_failure_text(std::current_exception()));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads may still be parked; they are not joined. _Exit skips the exit handlers, among
    // them the leak check of an AddressSanitizer build, which is therefore run here for the command
    // line. After a window it is not: the OpenGL driver that Mesa loaded and unloaded again leaves
    // a few allocations whose origin can no longer be named, let alone suppressed.
#ifdef __SANITIZE_ADDRESS__
    if (argc > 1) __lsan_do_leak_check();
#endif
    std::_Exit(status);
}
