#include "platform/clipboard.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "errors.hpp"
#include "platform/process.hpp"

namespace vandrel::platform {

void copy_to_clipboard(std::string_view text) {
    std::vector<std::vector<std::string>> programs;
    if (std::getenv("WAYLAND_DISPLAY") != nullptr) programs.push_back({"wl-copy"});
    programs.push_back({"xclip", "-selection", "clipboard"});
    programs.push_back({"xsel", "--clipboard", "--input"});
    // The text goes in on standard input, never as an argument; the helpers' own output goes to
    // /dev/null, so the one that stays behind to serve the clipboard holds none of our streams.
    for (const auto& argv : programs) {
        if (run_with_input(argv, text)) return;
    }
    throw InstallerError("No clipboard program (wl-copy, xclip or xsel) could take the text");
}

}  // namespace vandrel::platform
