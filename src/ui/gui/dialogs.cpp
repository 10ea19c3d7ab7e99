#include "ui/gui/dialogs.hpp"

#include <string>

#include "platform/log.hpp"
#include "platform/process.hpp"

namespace vandrel::ui::gui {

void display_dialog(std::string_view title, std::string_view description) {
    log::info(LOG_TARGET, "Displaying dialog: " + std::string(title) + ": " + std::string(description));
    std::string t(title), d(description);
    // The desktop's own dialog program, given the texts as arguments (never through a shell and
    // never as markup). Nobody waits for the answer.
    if (platform::program_on_path("zenity")) {
        platform::start_detached({"zenity", "--info", "--no-markup", "--title", t, "--text", d});
    } else if (platform::program_on_path("kdialog")) {
        platform::start_detached({"kdialog", "--title", t, "--msgbox", d});
    }
}

}  // namespace vandrel::ui::gui
