#pragma once
// Message boxes that never make their caller wait: each is logged, then shown by a task of its own
// that waits for the user's answer and hands it to an action.
#include <functional>
#include <string_view>
#include <variant>

#include "platform/dialogs.hpp"
#include "platform/runtime.hpp"

namespace vandrel::ui::gui {

inline constexpr const char* LOG_TARGET = "vandrel_installer_rs::ui::gui";

using platform::MessageAnswer;
using platform::MessageButtons;

// The task of one message box: it ends once the user has answered and the answer's action has
// run. Nobody has to keep it; the box stays up without it.
using DialogTask = platform::TaskHandle<std::monostate>;

// Logs "Displaying dialog: <title>: <description>" and starts a task that shows the box and then
// runs `on_answer` with the answer, on a worker thread. Returns at once.
DialogTask display_dialog_ext(std::string_view title, std::string_view description, MessageButtons buttons,
                              std::function<void(MessageAnswer)> on_answer);

// The same with an OK button and nothing done with the answer.
DialogTask display_dialog(std::string_view title, std::string_view description);

}  // namespace vandrel::ui::gui
