#pragma once
// The installer's window.

namespace vandrel::ui::gui {

// Fetches the version lists, then opens the window and runs it on this thread until the user
// closes it. Throws InstallerError when the window cannot be created or run.
void create_window();

}  // namespace vandrel::ui::gui
