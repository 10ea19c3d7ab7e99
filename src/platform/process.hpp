#pragma once
// Starting other programs: always directly with an argument vector, never through a shell. A
// child holds no descriptor of ours but its three standard streams.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::platform {

// Starts the program in `cwd` (when given) sharing our standard streams and waits until it ends.
// Returns its wait status. Throws InstallerError (from_io_error) when it cannot be started.
int run_and_wait(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd);

// Starts the program with `input` on its standard input and /dev/null as its output, waits until
// it ends and returns whether it exited with status 0. False when it could not be started.
bool run_with_input(const std::vector<std::string>& argv, std::string_view input);

// Starts the program with its standard streams on /dev/null and waits until it ends. Gives its
// exit status (128 plus the signal number when a signal ended it), or nullopt when it could not be
// started.
std::optional<int> run_quietly(const std::vector<std::string>& argv);

struct CapturedRun {
    int status;          // as run_quietly gives it
    std::string output;  // everything the program wrote to its standard output
};
// Like run_quietly, with what the program wrote to its standard output. The output ends when the
// program does, even while a descendant it left running still holds it open.
std::optional<CapturedRun> run_capturing_output(const std::vector<std::string>& argv);

// Whether a program of that name is on PATH and executable.
bool program_on_path(const std::string& name);

}  // namespace vandrel::platform
