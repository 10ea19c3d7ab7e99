/*
 * Converts between RFC 3339 text and UTC instants held as 64-bit nanosecond counts. The parser
 * moves one index forward through the text by way of small lambdas that share it, collecting the
 * fields first and checking most of their ranges only once the whole text has matched. It then
 * turns date, time and offset into seconds since 1970 and adds the fraction last. The formatter
 * goes the other way, splitting an instant into a day and a time of day.
 */
#include "platform/timestamp.hpp"

#include <cstdio>
#include <limits>

namespace vandrel::platform {

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
    std::size_t i = 0;
    auto spaces = [&] {
        std::size_t start = i;
        while (i < text.size() && text[i] == ' ') ++i;
        return i > start;
    };
    // Reads exactly `digits` digits and moves `i` only on success. Since `i` never passes the end
    // of the text, the subtraction cannot wrap.
    auto number = [&](std::size_t digits, int& out) {
        if (text.size() - i < digits) return false;
        out = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            char c = text[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += digits;
        return true;
    };
    auto literal = [&](char c) {
        if (i < text.size() && text[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    auto separator = [&](char c) {
        spaces();
        bool found = literal(c);
        spaces();
        return found;
    };

    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!number(4, year) || !separator('-') || !number(2, month) || !separator('-') || !number(2, day)) {
        return std::nullopt;
    }
    // Has to be noted before the "T" is tried: spaces alone can divide date and time, but with
    // neither, as in "2024-05-0112:00:00Z", the text is refused.
    bool spaced = spaces();
    if (literal('T') || literal('t')) {
        spaces();
    } else if (!spaced) {
        return std::nullopt;
    }
    if (!number(2, hour) || !separator(':') || !number(2, minute) || !separator(':') || !number(2, second)) {
        return std::nullopt;
    }
    long long nanos = 0;
    if (literal('.')) {
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (digits < 9) nanos = nanos * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" leaves 5 after one digit, and eight
        // multiplications make it 500000000.
        for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
    }
    spaces();
    long long offset_seconds = 0;
    if (literal('Z') || literal('z')) {
    } else if (text.size() - i >= 3 && (text[i] == 'U' || text[i] == 'u') && (text[i + 1] == 'T' || text[i + 1] == 't') &&
               (text[i + 2] == 'C' || text[i + 2] == 'c')) {
        i += 3;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        int sign = text[i] == '-' ? -1 : 1;
        ++i;
        int offset_hours = 0, offset_minutes = 0;
        if (!number(2, offset_hours)) return std::nullopt;
        // The result is ignored because the colon is optional: "+05:30", "+0530" and "+05 30" all
        // give 19800 seconds.
        separator(':');
        if (!number(2, offset_minutes)) return std::nullopt;
        if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
        offset_seconds = sign * (offset_hours * 3600LL + offset_minutes * 60LL);
    } else {
        return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day))};
    // Must come before the conversion to days, which needs a real date; 2023-02-29 stops here.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (second == 60) {
        second = 59;
        nanos = 999'999'999;
    }
    long long days = std::chrono::sys_days(date).time_since_epoch().count();
    // Local time minus offset gives UTC: 12:00 at -05:30 becomes 17:30.
    long long seconds = days * 86400 + hour * 3600LL + minute * 60LL + second - offset_seconds;
    // Nanoseconds since the epoch in 64 bits reach about 292 years either side of 1970.
    constexpr long long LIMIT = std::numeric_limits<long long>::max() / 1'000'000'000 - 1;
    // LIMIT stays a whole second below the maximum, so adding up to 999999999 nanoseconds below
    // cannot overflow.
    if (seconds > LIMIT || seconds < -LIMIT) return std::nullopt;
    return Timestamp(std::chrono::nanoseconds(seconds * 1'000'000'000 + nanos));
}

std::string rfc3339_text(Timestamp time) {
    using namespace std::chrono;
    // Rounding down keeps the time of day non-negative before 1970: one nanosecond before the
    // epoch is 1969-12-31 at 23:59:59.999999999.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> clock{time - day};
    const long long nanos = clock.subseconds().count();

    char text[64];
    const int year = static_cast<int>(date.year());
    // Years outside four digits carry a sign, as RFC 3339's extended form does.
    int length = std::snprintf(text, sizeof text, (year >= 0 && year <= 9999) ? "%04d" : "%+05d", year);
    length += std::snprintf(text + length, sizeof text - length, "-%02u-%02uT%02d:%02d:%02d",
                            static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                            static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                            static_cast<int>(clock.seconds().count()));
    if (nanos != 0) {
        // The coarsest unit is tried first, since whole milliseconds are whole microseconds too:
        // 500000000 gives ".500", 120000 gives ".000120".
        if (nanos % 1'000'000 == 0) {
            length += std::snprintf(text + length, sizeof text - length, ".%03lld", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            length += std::snprintf(text + length, sizeof text - length, ".%06lld", nanos / 1'000);
        } else {
            length += std::snprintf(text + length, sizeof text - length, ".%09lld", nanos);
        }
    }
    return std::string(text, static_cast<std::size_t>(length)) + "Z";
}

}  // namespace vandrel::platform
