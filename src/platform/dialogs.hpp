#pragma once
// The desktop's own dialogs, shown by a dialog program (zenity, else kdialog) started with an
// argument vector and waited for; and the desktop's web-page opener. Every call blocks until the
// user has answered, so callers run them on a task of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::platform {

enum class MessageButtons { Ok, YesNo };
// A box closed without a button, or one that could not be shown at all, answers Cancel.
enum class MessageAnswer { Ok, Yes, No, Cancel };

// Shows a message box with the texts exactly as given (no markup, no escapes) and waits for the
// answer. Every box is of the information level: with zenity a Yes/No box too carries the
// information icon; kdialog has no such box, so its Yes/No box shows its question icon.
MessageAnswer show_message_box(std::string_view title, std::string_view text, MessageButtons buttons);

// Shows a folder picker, opened at `start_folder` unless that is empty, above `parent` (an X window
// id) when given, and waits for it. The chosen folder's path as the program wrote it, or nullopt
// when the user cancelled, the answer was empty or no picker could be shown.
std::optional<std::string> pick_folder(std::string_view start_folder, std::optional<std::uint64_t> parent);

// Opens the page in the user's default browser; whether the opener reported success.
bool open_web_page(std::string_view url);

}  // namespace vandrel::platform
