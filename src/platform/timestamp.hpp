#pragma once
// Instants in UTC and their RFC 3339 text, read and written in one place.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::platform {

// An instant in UTC with nanosecond resolution (about the years 1678 to 2262).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 as relaxed readers accept it. Date and time are separated by "T", "t" or spaces; spaces
// may also stand between the other parts (around "-" and ":", before the offset, and between the
// offset's hours and minutes); the offset is "Z", "z", "UTC" in any case, or a sign with hours and
// minutes, the colon optional. Fractions keep nine digits (further digits are dropped). A leap
// second (:60) is read as the last nanosecond of second 59, since the time scale has no room for
// it. nullopt for any other text and for instants outside the time scale.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// "2024-05-01T12:34:56Z": UTC with "Z"; the fraction is left out when zero, else 3, 6 or 9 digits,
// the fewest that hold it exactly.
std::string rfc3339_text(Timestamp time);

}  // namespace vandrel::platform
