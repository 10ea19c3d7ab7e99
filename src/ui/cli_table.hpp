#pragma once
// The command-line table: which subcommands and options exist, how the process arguments are
// parsed against it, and the help, version and usage-error texts generated from it.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::ui::cli {

// What one command of the parsed line carries. Values are keyed by option id (its long name).
struct ArgMatches {
    // Canonical subcommand name ("client", "mmc", "server", "run", "game-versions",
    // "loader-versions"); empty for the root.
    std::string name;
    // Option id -> the value as typed (raw bytes for paths), or its default when not given.
    std::map<std::string, std::string, std::less<>> values;
    // Ids of the switches that were given.
    std::set<std::string, std::less<>> switches;
    // The subcommand that was given beneath this one, if any.
    std::shared_ptr<ArgMatches> subcommand;

    // nullptr when the option was neither given nor has a default.
    const std::string* value(std::string_view id) const;
    bool flag(std::string_view id) const;
};

struct ParseOutcome {
    enum class Kind { Matches, Exit } kind = Kind::Matches;
    ArgMatches matches;     // Kind::Matches
    std::string text;       // Kind::Exit: the text to write
    bool to_stdout = false; // help and version go to standard output, everything else to standard error
    int status = 0;         // 0 after help or version, 2 for usage errors and a missing subcommand
};

// Builds the table afresh (the default folders are computed now) and parses `args`, whose first
// element is the program path; the usage lines name the program by its file name. `styled`
// emphasises headings and literals with ANSI escape codes.
ParseOutcome parse_arguments(const std::vector<std::string>& args, bool styled);

// Parses the process arguments. For an Exit outcome it writes the text to its stream (styled when
// that stream is a terminal) and ends the process with the outcome's status.
ArgMatches parse_process_arguments(int argc, char** argv);

}  // namespace vandrel::ui::cli
