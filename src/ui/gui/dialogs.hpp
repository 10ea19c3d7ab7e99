#pragma once
// Message boxes that never make their caller wait: each is logged, then shown by a task of its own
// that waits for the user's answer and hands it to an action.
#include <functional>
#include <string_view>

#include "platform/dialogs.hpp"

namespace vandrel::ui::gui {

inline constexpr const char* LOG_TARGET = "vandrel_installer_rs::ui::gui";

using platform::MessageAnswer;
using platform::MessageButtons;

// Logs "Displaying dialog: <title>: <description>" and starts a task that shows the box and then
// runs `on_answer` with the answer, on a worker thread. Returns at once.
void display_dialog_ext(std::string_view title, std::string_view description, MessageButtons buttons,
                        std::function<void(MessageAnswer)> on_answer);

// The same with an OK button and nothing done with the answer.
void display_dialog(std::string_view title, std::string_view description);

}  // namespace vandrel::ui::gui
