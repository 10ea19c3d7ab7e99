#include "ui/gui/dialogs.hpp"

#include <string>
#include <utility>
#include <variant>

#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace vandrel::ui::gui {

void display_dialog_ext(std::string_view title, std::string_view description, MessageButtons buttons,
                        std::function<void(MessageAnswer)> on_answer) {
    log::info(LOG_TARGET, "Displaying dialog: " + std::string(title) + ": " + std::string(description));
    // Nobody waits for the task; waiting for the box inside it is what reaps the dialog program.
    platform::spawn<std::monostate>(
        [title = std::string(title), description = std::string(description), buttons,
         on_answer = std::move(on_answer)] {
            on_answer(platform::show_message_box(title, description, buttons));
            return std::monostate{};
        });
}

void display_dialog(std::string_view title, std::string_view description) {
    display_dialog_ext(title, description, MessageButtons::Ok, [](MessageAnswer) {});
}

}  // namespace vandrel::ui::gui
