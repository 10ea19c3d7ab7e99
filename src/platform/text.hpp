#pragma once
// The rules for text that several modules share: reading UTF-8, Unicode white space, ASCII letter
// case and replacing placeholders. Nothing here allocates more than its result.
#include <cstddef>
#include <string>
#include <string_view>

namespace vandrel::text {

// ===== UTF-8 =====

// One character read at a position of a byte string.
struct Utf8Step {
    // Valid: the bytes of the character. Malformed: how many bytes from the position form the
    // beginning of a valid sequence (0 when the first byte cannot begin one), so the first byte that
    // breaks the sequence, or the end of the text, lies `length` bytes on.
    std::size_t length = 0;
    bool valid = false;
    char32_t code_point = 0;  // when valid
};

// Reads the character that starts at `at` (which must lie inside the text). Overlong forms,
// surrogates and values above U+10FFFF are malformed.
Utf8Step decode_utf8(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text: every malformed part becomes one U+FFFD, a part being the longest
// beginning of a valid sequence, or else a single byte.
std::string to_lossy_utf8(std::string_view bytes);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t code_point);

// ===== Values inside messages =====
//
// A message stays one printable line whatever it quotes: control characters (C0, DEL and C1) are
// escaped as "\n", "\r", "\t", "\0" or "\u{1b}", and bytes that are not UTF-8 as "\xff". A value
// from outside is cut after its first SHOWN_CHARACTERS characters, the rest replaced by "…", so
// that a hostile or broken value of any size gives a message of a readable length.

inline constexpr std::size_t SHOWN_CHARACTERS = 200;

// A value as a detail of one of our messages, without quotes.
std::string shown_value(std::string_view value);
// A value between double quotes, with quotation marks and backslashes escaped too.
std::string quoted_value(std::string_view value);
// The same, not cut: for a text that is bounded already, such as a path (the system limits its
// length) or the whole rendering of another failure set inside a rendering, whose own values
// were cut where they were quoted.
std::string quoted_whole(std::string_view text);
// Escaped as shown_value, not cut and without quotes: a path inside a log record.
std::string shown_whole(std::string_view text);

// ===== Values inside line-based files =====

// Refuses a value from outside that is to stand inside one line of a line-based file
// (instance.cfg, a jar manifest, a properties file): a CR or an LF would end the line there and
// make the rest a line of its own, and a NUL cuts the line short for many readers. `what` names
// the value ("version id"), `file` the file ("instance.cfg"). Throws InstallerError.
void check_one_line(std::string_view value, std::string_view what, std::string_view file);

// ===== White space =====

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// The text without its leading and trailing white space. A malformed sequence is no white space.
std::string_view trim_white_space(std::string_view text);
// The same at the end only.
std::string_view trim_end_white_space(std::string_view text);

// ===== ASCII letter case =====

// "A" to "Z" made lower case; every other byte, non-ASCII ones included, stays as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// ===== Placeholders =====

// Every occurrence of `from` replaced by `to`, left to right and without overlap; an empty `from`
// replaces nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace vandrel::text
