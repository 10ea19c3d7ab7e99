#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

using namespace vandrel::platform;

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

TEST(ChildProcess, LongOutputIsReadWhole) {
    auto run = run_capturing_output({"sh", "-c", "head -c 1000000 /dev/zero"});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->output, std::string(1000000, '\0'));
}

TEST(ChildProcess, CapturedRunEndsWithTheProgramNotWithItsDescendants) {
    // The program leaves a descendant behind that holds its output open, as a dialog program that
    // starts a helper may.
    vandrel::testing::TempDir dir;
    const auto pid_file = dir.path / "descendant";
    const std::string script = "sleep 600 & echo $! > '" + pid_file.string() + "'; printf '/srv/picked\\n'";
    auto run = std::async(std::launch::async, [&] { return run_capturing_output({"sh", "-c", script}); });
    // A generous bound only so that a broken build fails instead of hanging.
    const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::kill(std::stoi(vandrel::testing::slurp(pid_file)), SIGTERM);
    ASSERT_TRUE(ended) << "the captured run waited for the descendant";
    const auto result = run.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->output, "/srv/picked\n");
}

}  // namespace
