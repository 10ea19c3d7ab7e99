/*
 * Checks the text form of timestamps in both directions. The first test formats each instant and
 * parses the result back, so one table pins both functions to the same text. The second feeds the
 * parser looser spellings and malformed ones, expecting either an exact instant or no value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/timestamp.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
using vandrel::platform::parse_rfc3339;
using vandrel::platform::rfc3339_text;
using vandrel::platform::Timestamp;

namespace {

// The day is turned into a Timestamp before the addition, so the sum is made at the precision of
// Timestamp and the nanoseconds survive.
Timestamp at(sys_days day, nanoseconds since_midnight) { return Timestamp(day) + since_midnight; }

TEST(Timestamp, TextRoundTrips) {
    const sys_days day = 2024y / May / 1d;
    const nanoseconds noon_ish = 12h + 34min + 56s;
    struct Case {
        Timestamp time;
        const char* text;
    };
    // The fraction is absent or has three, six or nine digits, whichever is the shortest that
    // loses nothing. 5ms gives .005, while 1500us is not a whole number of milliseconds and so
    // gives .001500 with its zeros kept.
    const Case cases[] = {
        {at(day, noon_ish), "2024-05-01T12:34:56Z"},
        {at(day, noon_ish + 5ms), "2024-05-01T12:34:56.005Z"},
        {at(day, noon_ish + 120ms), "2024-05-01T12:34:56.120Z"},
        {at(day, noon_ish + 1500us), "2024-05-01T12:34:56.001500Z"},
        {at(day, noon_ish + 1500ns), "2024-05-01T12:34:56.000001500Z"},
        {at(day, noon_ish + 123456789ns), "2024-05-01T12:34:56.123456789Z"},
        {at(day, noon_ish + 999999999ns), "2024-05-01T12:34:56.999999999Z"},
        {at(2024y / February / 29d, 0ns), "2024-02-29T00:00:00Z"},
        {Timestamp(0ns), "1970-01-01T00:00:00Z"},
        // Before the epoch the sub-second part still counts forward within its second.
        {Timestamp(-1ns), "1969-12-31T23:59:59.999999999Z"},
        {at(2000y / December / 31d, 23h + 59min + 59s + 1ms), "2000-12-31T23:59:59.001Z"},
        {at(1700y / January / 1d, 0ns), "1700-01-01T00:00:00Z"},
        {at(2262y / January / 1d, 1ns), "2262-01-01T00:00:00.000000001Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rfc3339_text(c.time), c.text);
        EXPECT_EQ(parse_rfc3339(c.text), c.time);
    }
}

TEST(Timestamp, RelaxedForms) {
    const Timestamp base = sys_days{2010y / 9 / 18} + 21h + 35min + 15s;
    // Offsets are subtracted to reach UTC: 23:35:15+02:00 and 16:05:15-0530 are both 21:35:15, and
    // 01:00 at +02:00 falls on the previous day. A tenth fraction digit is dropped, not rounded.
    // Second 60 becomes the last nanosecond of second 59, while 61 is refused, as is a time
    // without a zone.
    const std::pair<std::string, std::optional<Timestamp>> cases[] = {
        {"2010-09-18t21:35:15z", base},
        {"2010-09-18 21:35:15 z", base},
        {"2010-09-18  T 21:35:15Z", base},
        {"2010 - 09 - 18T21 : 35 : 15Z", base},
        {"2010-09-18T21:35:15UTC", base},
        {"2010-09-18T21:35:15 uTc", base},
        {"2010-09-18T23:35:15+02:00", base},
        {"2010-09-18T23:35:15+02 : 00", base},
        {"2010-09-18T16:05:15-0530", base},
        {"2010-09-18T21:35:15+00:00", base},
        {"2010-09-18T21:35:15-00:00", base},
        {"2010-09-18T21:35:15.1234567891Z", base + 123456789ns},
        {"2010-01-01T01:00:00+02:00", sys_days{2009y / 12 / 31} + 23h},
        {"2016-12-31T23:59:60Z", sys_days{2016y / 12 / 31} + 23h + 59min + 59s + 999999999ns},
        {"2010-09-18T21:35:15", std::nullopt},
        {"2010-09-18", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
        {"2010-09-18X21:35:15Z", std::nullopt},
        {"2010-09-18T21:35Z", std::nullopt},
        {"2010-9-18T21:35:15Z", std::nullopt},
        {"2010-09-18T21:35:15.Z", std::nullopt},
        {"2010-09-18T21:35:15Zx", std::nullopt},
        {"2010-09-18T21:35:15+2", std::nullopt},
        {"2010-09-18T21:35:15+24:00", std::nullopt},
        {"2010-02-29T00:00:00Z", std::nullopt},
        {"2010-13-01T00:00:00Z", std::nullopt},
        {"2010-04-31T00:00:00Z", std::nullopt},
        {"2010-09-18T24:00:00Z", std::nullopt},
        {"2010-09-18T21:60:00Z", std::nullopt},
        {"2010-09-18T21:35:61Z", std::nullopt},
        {"9999-01-01T00:00:00Z", std::nullopt},  // beyond what the time scale holds
    };
    // The input is added to the failure message because this loop sets no trace for its cases.
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339(text), expected) << text;
}

}  // namespace
