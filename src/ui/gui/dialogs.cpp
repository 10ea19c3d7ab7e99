#include "ui/gui/dialogs.hpp"

#include <string>
#include <utility>

#include "platform/log.hpp"

namespace vandrel::ui::gui {

DialogTask display_dialog_ext(std::string_view title, std::string_view description, MessageButtons buttons,
                              std::function<void(MessageAnswer)> on_answer) {
    // Titles and texts of dialogs are the program's own: fixed texts, whose line breaks are meant,
    // and error texts, whose outside values were escaped when they were made.
    log::info(LOG_TARGET, "Displaying dialog: {}: {}", log::Own{title}, log::Own{description});
    // Waiting for the box inside the task is what reaps the dialog program.
    return platform::spawn<std::monostate>(
        [title = std::string(title), description = std::string(description), buttons,
         on_answer = std::move(on_answer)] {
            on_answer(platform::show_message_box(title, description, buttons));
            return std::monostate{};
        });
}

DialogTask display_dialog(std::string_view title, std::string_view description) {
    // The task calls its action unconditionally, hence a lambda that does nothing.
    return display_dialog_ext(title, description, MessageButtons::Ok, [](MessageAnswer) {});
}

}  // namespace vandrel::ui::gui
