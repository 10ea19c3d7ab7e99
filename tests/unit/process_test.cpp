#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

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
