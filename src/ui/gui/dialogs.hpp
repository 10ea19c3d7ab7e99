#pragma once
#include <string_view>

namespace vandrel::ui::gui {

inline constexpr const char* LOG_TARGET = "vandrel_installer_rs::ui::gui";

// Logs the dialog and starts the desktop's message box with an OK button; does not wait for it.
void display_dialog(std::string_view title, std::string_view description);

}  // namespace vandrel::ui::gui
