#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "errors.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"

extern char** environ;

namespace vandrel::platform {

namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Children start with the default broken-pipe behaviour, not with our ignored one.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Starts `argv` (looked up on PATH) with the file actions given, then every descriptor above the
// standard streams closed: the child must not hold our connections, pipes or files open, which
// libraries create without close-on-exec, while it outlives them (a server, a clipboard owner).
// Gives posix_spawnp's result.
int spawn(pid_t& pid, const std::vector<std::string>& argv, FileActions& files) {
    SpawnAttributes attrs;
    if (int err = posix_spawn_file_actions_addclosefrom_np(&files.actions, 3)) return err;
    auto args = c_argv(argv);
    return posix_spawnp(&pid, args[0], &files.actions, &attrs.attr, args.data(), environ);
}

int wait_for(pid_t pid) {
    int status = 0;
    return retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0 ? -1 : status;
}

// The exit status of a wait status, shell style: 128 plus the signal number for a killed child.
int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// Starts `argv` with the given standard input and output (/dev/null where negative) and its
// standard error on /dev/null. The child's pid, or nullopt when it could not be started.
std::optional<pid_t> spawn_quiet(const std::vector<std::string>& argv, int input_fd, int output_fd) {
    FileActions files;
    if (input_fd >= 0)
        posix_spawn_file_actions_adddup2(&files.actions, input_fd, 0);
    else
        posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
    if (output_fd >= 0)
        posix_spawn_file_actions_adddup2(&files.actions, output_fd, 1);
    else
        posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (spawn(pid, argv, files) != 0) return std::nullopt;
    return pid;
}

}  // namespace

int run_and_wait(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd) {
    FileActions files;
    int rc = cwd ? posix_spawn_file_actions_addchdir_np(&files.actions, cwd->c_str()) : 0;
    pid_t pid = 0;
    if (rc == 0) rc = spawn(pid, argv, files);
    if (rc != 0) throw from_io_error(rc, std::filesystem::path(argv[0]));
    return wait_for(pid);
}

bool run_with_input(const std::vector<std::string>& argv, std::string_view input) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    auto pid = spawn_quiet(argv, read_end.get(), -1);
    // Our copy of the read end goes now, so that a child that stops reading fails our write.
    read_end.reset();
    if (!pid) return false;
    const bool written = write_to_fd(write_end.get(), input) == 0;
    // The end of its input.
    write_end.reset();
    return exit_status(wait_for(*pid)) == 0 && written;
}

std::optional<int> run_quietly(const std::vector<std::string>& argv) {
    auto pid = spawn_quiet(argv, -1, -1);
    if (!pid) return std::nullopt;
    return exit_status(wait_for(*pid));
}

std::optional<CapturedRun> run_capturing_output(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    // Only our end: the program writes as usual, and we can take what is there without waiting.
    if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return std::nullopt;
    auto pid = spawn_quiet(argv, -1, write_end.get());
    // Our copy of the write end goes now, so that the output ends when the program's does.
    write_end.reset();
    if (!pid) return std::nullopt;
    // The output ends with the program: a descendant that keeps it open (a helper the program
    // started) must not hold us after the program has gone. Without a process descriptor (an old
    // kernel) the output is read to its end.
    const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    CapturedRun run{0, {}};
    // Takes what the pipe holds now, at most `limit` bytes; false once every writer has closed it.
    const auto take_available = [&](std::size_t limit) {
        char buffer[4096];
        while (limit > 0) {
            const ssize_t got =
                retry_eintr([&] { return ::read(read_end.get(), buffer, std::min(sizeof buffer, limit)); });
            if (got > 0) {
                run.output.append(buffer, static_cast<std::size_t>(got));
                limit -= static_cast<std::size_t>(got);
                continue;
            }
            return got < 0 && errno == EAGAIN;
        }
        return true;
    };
    // Each pass takes only what the pipe holds when it starts: a descendant that writes faster
    // than we read would otherwise keep one pass going, past the program's end, for as long as it
    // writes.
    const auto pending = [&]() -> std::size_t {
        int bytes = 0;
        return ::ioctl(read_end.get(), FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
    };
    for (;;) {
        pollfd ready[2] = {{read_end.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
        if (retry_eintr([&] { return ::poll(ready, 2, -1); }) < 0) break;
        // Whatever the program wrote before it ended is in the pipe by now; only that is taken,
        // however much a descendant goes on writing.
        if (ready[1].revents != 0) {
            take_available(pending());
            break;
        }
        // At least one byte, so that the end of the output (nothing left to read) is seen.
        if (ready[0].revents != 0 && !take_available(std::max<std::size_t>(pending(), 1))) break;
    }
    read_end.reset();
    run.status = exit_status(wait_for(*pid));
    return run;
}

bool program_on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        std::filesystem::path candidate(dirs.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (candidate.empty()) candidate = ".";
        candidate /= name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return false;
}

}  // namespace vandrel::platform
