#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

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

}  // namespace
