/*
 * Pins down the text of log records, the filling of placeholders in messages and the choice of
 * which records a filter lets through. Records are built from fixed times, so the expected lines
 * can be written out in full, and the coloured form is checked against the plain one. Messages and
 * filters run from tables whose rows do not depend on one another, and a failing row prints enough
 * to be found.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "errors.hpp"
#include "platform/log.hpp"

using namespace vandrel::log;
namespace fs = std::filesystem;

namespace {

// The extra 750 ms would turn 09:05:00 into 09:05:01 if the formatter rounded to the nearest
// second instead of cutting the fraction off.
std::chrono::system_clock::time_point at(std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) + std::chrono::milliseconds(750);
}

TEST(LogRecord, PlainFormat) {
    // 2025-01-31T09:05:00Z; the fraction of a second is not shown.
    EXPECT_EQ(format_record(at(1738314300), Level::Info, "vandrel_installer_rs", "Vandrel Installer v0.1.12", false),
              "[2025-01-31T09:05:00Z INFO  vandrel_installer_rs] Vandrel Installer v0.1.12\n");
    EXPECT_EQ(format_record(at(0), Level::Error, "vandrel_installer_rs::ui::gui", "boom", false),
              "[1970-01-01T00:00:00Z ERROR vandrel_installer_rs::ui::gui] boom\n");
    // Level names are padded to five characters: WARN is followed by two spaces where ERROR has
    // one, so the targets line up.
    EXPECT_EQ(format_record(at(0), Level::Warn, "t", "w", false), "[1970-01-01T00:00:00Z WARN  t] w\n");
}

// Four spaces follow a line break inside a message, so a continuation line cannot start with the
// bracket that opens a record.
TEST(LogRecord, MultiLineMessagesAreIndented) {
    EXPECT_EQ(format_record(at(0), Level::Info, "t", "first\nsecond\nthird", false),
              "[1970-01-01T00:00:00Z INFO  t] first\n    second\n    third\n");
}

TEST(LogRecord, ColourOnlyDecorates) {
    std::string styled = format_record(at(0), Level::Info, "t", "m", true);
    // Without this check, output with no colour at all would pass the comparison below, as there
    // would be nothing to strip.
    EXPECT_NE(styled.find("\x1b["), std::string::npos);
    std::string stripped;
    for (size_t i = 0; i < styled.size(); ++i) {
        // A colour sequence runs from ESC to its closing 'm'. The inner loop stops on that 'm' and
        // the for loop steps past it, so the message, itself the letter m, is kept.
        if (styled[i] == '\x1b') {
            while (styled[i] != 'm') ++i;
            continue;
        }
        stripped.push_back(styled[i]);
    }
    EXPECT_EQ(stripped, format_record(at(0), Level::Info, "t", "m", false));
}

// Outside values cannot forge a record or drive the terminal, whatever they hold; the program's
// own texts keep their line breaks, and error texts, escaped when they were made, go in unchanged.
TEST(LogMessage, ValuesAreShownAsErrorTextsShowThem) {
    // Printed raw, this would erase the current line, break it and begin a second line that looks
    // like a genuine Error record.
    const std::string forged = "0.16.14\x1b[2K\r\n[2025-01-31T09:05:00Z ERROR vandrel_installer_rs] Failed";
    const std::string escaped = "0.16.14\\u{1b}[2K\\r\\n[2025-01-31T09:05:00Z ERROR vandrel_installer_rs] Failed";
    // Two such names take the path beyond the 200 characters at which a text value is cut, so the
    // path row shows that paths are exempt.
    const std::string long_name(150, 'd');
    const fs::path deep = fs::path("/srv") / long_name / long_name / "w\x1b]0;x\x07";
    const std::string deep_shown = "/srv/" + long_name + "/" + long_name + "/w\\u{1b}]0;x\\u{7}";
    struct Case {
        const char* what;
        std::string message, expected;
    };
    const Case cases[] = {
        {"a service's text", message("Loader {} to {}", forged, std::string("\xff\tok")),
         "Loader " + escaped + " to \\xff\\tok"},
        {"a long text is cut", message("v{}", std::string(201, 'v')), "v" + std::string(200, 'v') + "\u2026"},
        {"a path is escaped but never cut", message("to {}", deep), "to " + deep_shown},
        {"a path that is not UTF-8", message("to {}", fs::path("/srv/\xff")), "to <not representable>"},
        {"numbers", message("Downloaded {} libraries! {}", std::size_t{12}, -3), "Downloaded 12 libraries! -3"},
        {"the fixed text keeps its line breaks", message("one\ntwo {}", "x\ny"), "one\ntwo x\\ny"},
        {"own text goes in as it is", message("Displaying dialog: {}", Own{"line one\nline two"}),
         "Displaying dialog: line one\nline two"},
        {"an error text is not escaped again",
         message("{}", vandrel::InstallerError("Os { path: \"/a\\\\nb\" } " + std::string(300, 'e'))),
         "Os { path: \"/a\\\\nb\" } " + std::string(300, 'e')},
        {"a value holding a placeholder is not filled", message("{} and {}", "{}", "b"), "{} and b"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, c.expected) << c.what;
}

TEST(LogFilter, Directives) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool enabled;
    };
    // A word without "=" is a level if it names one, as warn does, and otherwise a target enabled
    // down to Trace. Level names ignore case, and spaces around either part are dropped. A
    // directive with an unknown level, such as foo=bar, counts for nothing and leaves the Error
    // fallback, while off is a usable directive and silences Error as well.
    const Case cases[] = {
        {"vandrel_installer_rs=info", Level::Info, "vandrel_installer_rs", true},
        {"vandrel_installer_rs=info", Level::Info, "vandrel_installer_rs::ui::cli", true},
        {"vandrel_installer_rs=info", Level::Debug, "vandrel_installer_rs::ui::cli", false},
        {"vandrel_installer_rs=info", Level::Error, "hyper", false},
        {"warn", Level::Info, "vandrel_installer_rs", false},
        {"warn", Level::Warn, "anything", true},
        {"info,vandrel_installer_rs::actions=error", Level::Info, "vandrel_installer_rs::actions::server", false},
        {"info,vandrel_installer_rs::actions=error", Level::Info, "vandrel_installer_rs::ui::cli", true},
        // The longest matching target wins, whatever the order of the directives.
        {"vandrel_installer_rs::ui=trace,vandrel_installer_rs=off", Level::Trace, "vandrel_installer_rs::ui::gui", true},
        {"vandrel_installer_rs::ui=trace,vandrel_installer_rs=off", Level::Error, "vandrel_installer_rs", false},
        {"vandrel_installer_rs=OFF", Level::Error, "vandrel_installer_rs", false},
        {" vandrel_installer_rs = Debug ", Level::Debug, "vandrel_installer_rs::x", true},
        {"vandrel_installer_rs", Level::Trace, "vandrel_installer_rs::x", true},
        // Of two directives for targets of one length, the later decides.
        {"info,warn", Level::Info, "vandrel_installer_rs", false},
        {"warn,info", Level::Info, "vandrel_installer_rs", true},
        // No usable directive at all: Error records of every target, nothing else.
        {"", Level::Error, "vandrel_installer_rs", true},
        {"", Level::Warn, "vandrel_installer_rs", false},
        {"foo=bar", Level::Error, "hyper", true},
        {"vandrel_installer_rs=bogus", Level::Error, "vandrel_installer_rs", true},
        {"vandrel_installer_rs=bogus", Level::Info, "vandrel_installer_rs", false},
        {"off", Level::Error, "vandrel_installer_rs", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.enabled)
            << "directives '" << c.directives << "' target " << c.target << " level " << level_name(c.level);
    }
}

}  // namespace
