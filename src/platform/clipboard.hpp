#pragma once
// Setting the desktop's clipboard from a process that has no window of its own.
#include <string_view>

namespace vandrel::platform {

// Hands the text to the first clipboard program that takes it: wl-copy on a Wayland session, then
// xclip, then xsel. Each one keeps serving the text after we have gone, so the clipboard outlives
// the installer. Throws InstallerError when none of them is there or all of them fail.
void copy_to_clipboard(std::string_view text);

}  // namespace vandrel::platform
