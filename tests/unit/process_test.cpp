#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

using namespace vandrel::platform;

namespace {

// Stand-ins for glibc's own functions, for the whole test program: each passes every call on to
// glibc's, except while a test asks for the fault it stands for.

// Set-up steps of a spawn that fail, as glibc's do for want of memory.
std::atomic<bool> refuse_change_folder{false};
std::atomic<bool> refuse_close_everything{false};

// While set on a thread, its reads of a pipe wait until the pipe holds something or has no writer
// left: they never find it empty, as with a descendant that writes faster than we read. The reads
// that took something are counted, so that a test can wait until reading is under way.
thread_local bool reads_outrun = false;
struct ReadsTaken {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
} reads_taken;

template <class Fn>
Fn glibc_function(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t* actions, const char* path) noexcept {
    if (refuse_change_folder) return ENOMEM;
    static const auto real = glibc_function<int (*)(posix_spawn_file_actions_t*, const char*)>(
        "posix_spawn_file_actions_addchdir_np");
    return real(actions, path);
}

extern "C" int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* actions, int from) noexcept {
    if (refuse_close_everything) return ENOMEM;
    static const auto real =
        glibc_function<int (*)(posix_spawn_file_actions_t*, int)>("posix_spawn_file_actions_addclosefrom_np");
    return real(actions, from);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = glibc_function<ssize_t (*)(int, void*, size_t)>("read");
    if (!reads_outrun) return real(fd, buffer, size);
    pollfd data = {fd, POLLIN, 0};
    ::poll(&data, 1, -1);
    const ssize_t got = real(fd, buffer, size);
    if (got > 0) {
        std::lock_guard guard(reads_taken.mutex);
        ++reads_taken.count;
        reads_taken.changed.notify_all();
    }
    return got;
}

namespace {

TEST(ChildProcess, CapturedRunGivesOutputAndStatus) {
    struct Case {
        const char* script;
        int status;
        std::string output;
    } cases[] = {
        {"printf 'a\\nb\\n'", 0, "a\nb\n"},
        {"printf 'no line end'; exit 3", 3, "no line end"},
        {"printf 'x\\0y'", 0, std::string("x\0y", 3)},
        {"kill -9 $$", 128 + 9, ""},
        // Standard input is /dev/null and standard error goes nowhere we can see.
        {"cat; echo oops >&2", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto run = run_capturing_output({"sh", "-c", c.script});
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->status, c.status);
        EXPECT_EQ(run->output, c.output);
        EXPECT_EQ(run_quietly({"sh", "-c", c.script}), c.status);
    }
}

TEST(ChildProcess, AChildSeesOnlyItsThreeStandardStreams) {
    // Descriptors without close-on-exec, as a library's sockets and wake-up pipes can be.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const vandrel::platform::UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
    const vandrel::platform::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(socket_fd);
    // The shell's open descriptors (the one its glob reads the folder through is closed again by
    // the time it is tested), and as exit status the number of those above 2.
    const std::string listing = "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done";
    const std::string counting =
        "n=0; for f in /proc/$$/fd/*; do [ -e \"$f\" ] && [ \"${f##*/}\" -gt 2 ] && n=$((n+1)); done; exit $n";
    const auto captured = run_capturing_output({"sh", "-c", listing});
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->output, "0\n1\n2\n");
    EXPECT_EQ(run_quietly({"sh", "-c", counting}), 0);
    EXPECT_TRUE(run_with_input({"sh", "-c", "cat >/dev/null; " + counting}, "input"));
    const int status = run_and_wait({"sh", "-c", counting}, std::nullopt);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST(ChildProcess, ProgramThatCannotStartIsNoRun) {
    const std::vector<std::string> missing = {"/nonexistent/vandrel-no-such-program"};
    EXPECT_FALSE(run_capturing_output(missing).has_value());
    EXPECT_FALSE(run_quietly(missing).has_value());
}

TEST(ChildProcess, SpawnThatCannotBeSetUpStartsNothing) {
    // A child started anyway would run in our folder, or with our descriptors: it would leave its
    // mark where the test can see it.
    vandrel::testing::TempDir dir;
    const auto mark = dir.path / "started";
    const std::vector<std::string> argv = {"sh", "-c", "pwd > '" + mark.string() + "'"};
    const std::string not_started_text = vandrel::from_io_error(ENOMEM, std::filesystem::path("sh")).message;
    const struct Case {
        const char* name;
        std::atomic<bool>* refused;
        std::filesystem::path folder;
        std::string failure;
    } cases[] = {
        {"change-folder step refused", &refuse_change_folder, dir.path, not_started_text},
        {"close-everything step refused", &refuse_close_everything, dir.path, not_started_text},
        {"folder missing", nullptr, dir.path / "missing",
         vandrel::from_io_error(ENOENT, std::filesystem::path("sh")).message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused) *c.refused = true;
        EXPECT_EQ(vandrel::testing::failure_of([&] { run_and_wait(argv, c.folder); }), c.failure);
        if (c.refused == &refuse_close_everything) {
            EXPECT_FALSE(run_quietly(argv).has_value());
            EXPECT_FALSE(run_capturing_output(argv).has_value());
            EXPECT_FALSE(run_with_input(argv, "input"));
        }
        if (c.refused) *c.refused = false;
        EXPECT_FALSE(std::filesystem::exists(mark));
    }
    // Nothing refused: the child runs in the folder it was given.
    EXPECT_EQ(run_and_wait(argv, dir.path), 0);
    EXPECT_EQ(vandrel::testing::slurp(mark), dir.path.string() + "\n");
}

TEST(ChildProcess, LongOutputIsReadWhole) {
    auto run = run_capturing_output({"sh", "-c", "head -c 1000000 /dev/zero"});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->output, std::string(1000000, '\0'));
}

TEST(ChildProcess, CapturedRunEndsWithTheProgramNotWithItsDescendants) {
    // The program leaves a descendant behind that holds its output open, as a dialog program that
    // starts a helper may: one that stays silent, and one that goes on writing faster than we read.
    // The program ends when the test says so: for the writer, once we are reading what it writes.
    const struct Case {
        const char* name;
        const char* descendant;
        bool outruns_reads;
        const char* may_follow;  // what the output may hold after the program's line
    } cases[] = {
        {"silent", "sleep 600", false, ""},
        {"writing", "while echo y; do :; done", true, "y\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vandrel::testing::TempDir dir;
        const auto pid_file = dir.path / "descendant";
        const auto end_fifo = dir.path / "end";
        ASSERT_EQ(::mkfifo(end_fifo.c_str(), 0600), 0);
        const std::string script = "printf '/srv/picked\\n'; " + std::string(c.descendant) + " & echo $! > '" +
                                   pid_file.string() + "'; read x < '" + end_fifo.string() + "'";
        {
            std::lock_guard guard(reads_taken.mutex);
            reads_taken.count = 0;
        }
        auto run = std::async(std::launch::async, [&] {
            reads_outrun = c.outruns_reads;
            auto result = run_capturing_output({"sh", "-c", script});
            reads_outrun = false;
            return result;
        });
        // Generous bounds only so that a broken build fails instead of hanging.
        if (c.outruns_reads) {
            std::unique_lock lock(reads_taken.mutex);
            EXPECT_TRUE(reads_taken.changed.wait_for(lock, std::chrono::seconds(60),
                                                     [] { return reads_taken.count >= 2; }));
        }
        std::ofstream(end_fifo) << "end\n";
        const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        ::kill(std::stoi(vandrel::testing::slurp(pid_file)), SIGTERM);
        ASSERT_TRUE(ended) << "the captured run waited for the descendant";
        const auto result = run.get();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, 0);
        ASSERT_TRUE(result->output.starts_with("/srv/picked\n")) << result->output.substr(0, 100);
        EXPECT_EQ(result->output.find_first_not_of(c.may_follow, 12), std::string::npos);
    }
}

}  // namespace
