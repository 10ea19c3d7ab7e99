#include "platform/dialogs.hpp"

#include <vector>

#include "platform/process.hpp"

namespace vandrel::platform {

namespace {

enum class DialogProgram { Zenity, KDialog };

// Looked up on every call: what the desktop offers is its own business.
std::optional<DialogProgram> find_dialog_program() {
    if (program_on_path("zenity")) return DialogProgram::Zenity;
    if (program_on_path("kdialog")) return DialogProgram::KDialog;
    return std::nullopt;
}

}  // namespace

MessageAnswer show_message_box(std::string_view title, std::string_view text, MessageButtons buttons) {
    const auto program = find_dialog_program();
    if (!program) return MessageAnswer::Cancel;
    const bool yes_no = buttons == MessageButtons::YesNo;
    std::vector<std::string> argv;
    if (*program == DialogProgram::Zenity) {
        // Attached values: a text that begins with "-" stays a value; --no-markup shows "<" and
        // "&" as typed.
        argv = {"zenity", yes_no ? "--question" : "--info", "--no-markup", "--title=" + std::string(title),
                "--text=" + std::string(text)};
        // A question box would show the question icon; every box of ours is an information.
        if (yes_no) argv.emplace_back("--icon-name=dialog-information");
    } else {
        // kdialog has no switch that turns markup off: a text that reads as rich text is shown
        // formatted. Nor has it an information box with Yes and No: --yesno is its question box
        // (and --warningyesno a warning), so there the success question keeps the question icon.
        argv = {"kdialog", "--title", std::string(title), yes_no ? "--yesno" : "--msgbox", std::string(text)};
    }
    // Both programs answer 0 for OK or Yes and 1 for No (zenity also gives 1 for a closed box).
    const auto status = run_quietly(argv);
    if (!status) return MessageAnswer::Cancel;
    if (*status == 0) return yes_no ? MessageAnswer::Yes : MessageAnswer::Ok;
    if (*status == 1 && yes_no) return MessageAnswer::No;
    return MessageAnswer::Cancel;
}

std::optional<std::string> pick_folder(std::string_view start_folder, std::optional<std::uint64_t> parent) {
    const auto program = find_dialog_program();
    if (!program) return std::nullopt;
    std::vector<std::string> argv;
    if (*program == DialogProgram::Zenity) {
        argv = {"zenity", "--file-selection", "--directory"};
        // The chooser opens inside a folder named with a final "/"; without one it opens the
        // folder's parent with the folder selected.
        if (!start_folder.empty()) {
            std::string start = "--filename=" + std::string(start_folder);
            if (start.back() != '/') start += '/';
            argv.push_back(std::move(start));
        }
        if (parent) argv.push_back("--attach=" + std::to_string(*parent));
    } else {
        argv = {"kdialog", "--getexistingdirectory"};
        // kdialog takes a word that begins with "-" for an option; such a folder is relative, and
        // "./" in front keeps it the same folder.
        if (start_folder.starts_with('-'))
            argv.push_back("./" + std::string(start_folder));
        else if (!start_folder.empty())
            argv.emplace_back(start_folder);
        if (parent) {
            argv.emplace_back("--attach");
            argv.push_back(std::to_string(*parent));
        }
    }
    auto run = run_capturing_output(argv);
    if (!run || run->status != 0) return std::nullopt;
    // The programs end the path with one line feed; anything else belongs to the name.
    if (!run->output.empty() && run->output.back() == '\n') run->output.pop_back();
    // An empty answer names no folder: it counts as a cancel, never as a path to use.
    if (run->output.empty()) return std::nullopt;
    return std::move(run->output);
}

bool open_web_page(std::string_view url) { return run_quietly({"xdg-open", std::string(url)}) == 0; }

}  // namespace vandrel::platform
