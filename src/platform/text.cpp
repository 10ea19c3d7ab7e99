#include "platform/text.hpp"

#include <algorithm>
#include <cstdio>

#include "errors.hpp"

namespace vandrel::text {

// ===== UTF-8 =====

Utf8Step decode_utf8(std::string_view text, std::size_t at) {
    // `at` must lie inside the text, because the lead byte is read without a check; the bytes
    // after it are checked against the end.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true, lead};
    std::size_t continuation;
    char32_t value;
    // The allowed range of the second byte shuts out overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Length 0 tells the caller that this byte cannot begin a character, so the caller has to
        // step over it itself or it would loop for ever.
        return {0, false, 0};
    }
    for (std::size_t k = 1; k <= continuation; ++k) {
        // On failure the length counts the bytes that fitted so far: E2 82 followed by 'A' gives
        // 2, and the 'A' is left to be decoded next.
        if (at + k >= text.size()) return {k, false, 0};
        const unsigned char next = byte(k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return {k, false, 0};
        // Each byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    return {continuation + 1, true, value};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // ASCII bytes skip the full decoding.
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const Utf8Step step = decode_utf8(text, at);
        if (!step.valid) return false;
        at += step.length;
    }
    return true;
}

std::string to_lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Utf8Step step = decode_utf8(bytes, at);
        if (step.valid) {
            out.append(bytes.substr(at, step.length));
            at += step.length;
        } else {
            // U+FFFD, one for each broken sequence rather than for each byte: E2 82 'A' becomes
            // one replacement and the 'A'.
            out.append("\xEF\xBF\xBD");
            at += step.length == 0 ? 1 : step.length;
        }
    }
    return out;
}

// Picks the shortest form by range, the inverse of decode_utf8: 0x20AC is written as E2 82 AC. The
// value is not checked, so the caller must pass neither a surrogate nor anything past 0x10FFFF.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// ===== Values inside messages =====

namespace {

// `limit` counts characters of the input, not bytes of the output: an escaped line feed counts as
// one, and so does each invalid byte.
std::string escaped(std::string_view value, bool quote, std::size_t limit) {
    std::string out;
    out.reserve(std::min(value.size(), limit) + 2);
    if (quote) out.push_back('"');
    std::size_t at = 0;
    for (std::size_t count = 0; at < value.size(); ++count) {
        // Reached only while input remains, so a value of exactly `limit` characters gets no
        // ellipsis.
        if (count == limit) {
            out += "\u2026";
            break;
        }
        const Utf8Step step = decode_utf8(value, at);
        char buffer[16];
        if (!step.valid) {
            // Byte by byte, so that every one that is not UTF-8 shows.
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(value[at]));
            out += buffer;
            ++at;
            continue;
        }
        const char32_t c = step.code_point;
        // Only the quoted form needs this, where a bare quote would look like the end of the
        // value.
        if (quote && (c == '"' || c == '\\')) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == 0) {
            out += "\\0";
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
            out += buffer;
        } else {
            out.append(value.substr(at, step.length));
        }
        at += step.length;
    }
    if (quote) out.push_back('"');
    return out;
}

}  // namespace

std::string shown_value(std::string_view value) { return escaped(value, false, SHOWN_CHARACTERS); }

std::string quoted_value(std::string_view value) { return escaped(value, true, SHOWN_CHARACTERS); }

// With npos as the limit the text is never cut.
std::string quoted_whole(std::string_view text) { return escaped(text, true, std::string_view::npos); }

std::string shown_whole(std::string_view text) { return escaped(text, false, std::string_view::npos); }

// ===== Values inside line-based files =====

void check_one_line(std::string_view value, std::string_view what, std::string_view file) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return;
    throw InstallerError("The " + std::string(what) + " " + quoted_value(value) + " cannot be written into " +
                         std::string(file) + ": it holds a line break or a NUL character");
}

// ===== White space =====

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Works backwards: steps from the last byte to a possible lead byte, decodes there and drops the
// character if it is white space.
std::string_view trim_end_white_space(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // The character that ends here begins at most three continuation bytes earlier.
        std::size_t begin = end - 1;
        while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        const Utf8Step step = decode_utf8(text, begin);
        // The decoded character must end exactly at `end`. For a space followed by a stray 0x80
        // the space decodes with length 1, short of `end`, so trimming stops and keeps both bytes.
        if (!step.valid || begin + step.length != end || !is_white_space(step.code_point)) break;
        end = begin;
    }
    return text.substr(0, end);
}

// Malformed bytes count as text and end the trimming. Text that is all white space gives an empty
// view.
std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const Utf8Step step = decode_utf8(text, start);
        if (!step.valid || !is_white_space(step.code_point)) break;
        start += step.length;
    }
    return trim_end_white_space(text.substr(start));
}

// ===== ASCII letter case =====

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte characters lie outside A to Z and pass unchanged, so UTF-8 stays intact.
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Equal sizes also keep the index into `b` within range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// ===== Placeholders =====

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty `from` would match at `start` again and again without moving on.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    // Searches the original text only, so inserted text is not replaced again. Matches do not
    // overlap: "aa" to "b" in "aaa" gives "ba".
    for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
        out.append(text.substr(start, at - start));
        out.append(to);
    }
    out.append(text.substr(start));
    return out;
}

}  // namespace vandrel::text
