/*
 * Holds the text helpers against tables of input and expected result: UTF-8 decoding and encoding,
 * repair of malformed bytes, escaping of values for messages, trimming, ASCII case and
 * replacement. Many cases sit at a limit, such as the last value of a given length or the first
 * malformed byte. Malformed input has a defined result throughout these tables, never a failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/text.hpp"

using namespace vandrel::text;

namespace {

// U+FFFD, the replacement character, in its three UTF-8 bytes.
const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf8, DecodingMarksWhereASequenceBreaks) {
    struct Case {
        const char* name;
        std::string bytes;
        Utf8Step step;
    };
    // When a sequence breaks, length counts the bytes that were good until then: E2 82 gives 2, FF
    // gives 0. E0 80, ED A0 and F4 90 give 1, because the second byte already lies outside the
    // range its first byte allows.
    const Case cases[] = {
        {"ASCII", "a", {1, true, U'a'}},
        {"two bytes", "\xC3\xBC", {2, true, U'ü'}},
        {"three bytes", "\xE2\x82\xAC", {3, true, U'€'}},
        {"four bytes", "\xF0\x9D\x84\x9E", {4, true, U'𝄞'}},
        {"highest code point", "\xF4\x8F\xBF\xBF", {4, true, 0x10FFFF}},
        {"byte that starts nothing", "\xFF", {0, false, 0}},
        {"lone continuation byte", "\x80", {0, false, 0}},
        {"overlong two-byte form", "\xC0\xAF", {0, false, 0}},
        {"overlong three-byte form", "\xE0\x80\x80", {1, false, 0}},
        {"surrogate", "\xED\xA0\x80", {1, false, 0}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {1, false, 0}},
        {"cut short by the end", "\xE2\x82", {2, false, 0}},
        {"cut short by an ASCII byte", "\xF0\x9F\x98x", {3, false, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Utf8Step step = decode_utf8(c.bytes, 0);
        EXPECT_EQ(step.length, c.step.length);
        EXPECT_EQ(step.valid, c.step.valid);
        if (c.step.valid) {
            EXPECT_EQ(step.code_point, c.step.code_point);
        }
        // Each entry holds a single sequence, so the whole text is valid exactly when this one
        // step is.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.step.valid);
    }
    EXPECT_TRUE(is_valid_utf8("plain /home/ünïcödé €𝄞"));
    EXPECT_FALSE(is_valid_utf8("fine until \xE2\x82"));
}

TEST(Utf8, LossyTextMarksEveryMalformedPartOnce) {
    // A mark stands for the good bytes before a break, or for one byte if there were none, and
    // decoding goes on at the byte that broke it. After ED, both A0 and 80 start nothing, which
    // makes three marks. The literal "a\xFF" ends before the b because a hex escape would swallow
    // it as a digit.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/j\xC3\xBCrgen/\xF0\x9F\x98\x80", "/home/j\xC3\xBCrgen/\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + FFFD + "b"},
        {"a\xE2\x82", "a" + FFFD},                  // one truncated sequence, one mark
        {"\xE2\x82\xE2\x82\xAC", FFFD + "€"},       // the break starts the next character
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},       // a surrogate is three bad bytes
        {"\xF0\x9F\x98x", FFFD + "x"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(to_lossy_utf8(bytes), text);
}

TEST(Utf8, EncodingRoundTrips) {
    // 7F and 80, like 7FF and 800, lie on either side of a point where the encoding grows by a
    // byte. FFFF is the last value that fits in three.
    for (char32_t c : {U'\0', U'a', U'\x7F', U'\x80', U'ü', U'\x7FF', U'\x800', U'€', U'\xFFFF', U'𝄞', char32_t{0x10FFFF}}) {
        std::string bytes;
        append_utf8(bytes, c);
        const Utf8Step step = decode_utf8(bytes, 0);
        EXPECT_TRUE(step.valid) << static_cast<unsigned>(c);
        EXPECT_EQ(step.length, bytes.size());
        EXPECT_EQ(step.code_point, c);
    }
}

TEST(Messages, ValuesAreEscapedToOneLineAndCut) {
    struct Case {
        std::string value, shown, quoted;
    };
    const std::string a200(200, 'a'), e200 = [] {
        std::string text;
        for (int i = 0; i < 200; ++i) text += "é";
        return text;
    }();
    // Up to 200 characters are kept whole, and whatever follows is replaced by one ellipsis,
    // inside the closing quote. In the last case the line break is the 200th character although it
    // is written as two, so only the b is cut. Quotes and backslashes are escaped in the quoted
    // form alone.
    const Case cases[] = {
        {"1.20.1", "1.20.1", "\"1.20.1\""},
        {"a \"b\" \\c", "a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
        {"x\ny\rz\tw", "x\\ny\\rz\\tw", "\"x\\ny\\rz\\tw\""},
        {std::string("id\0evil", 7), "id\\0evil", "\"id\\0evil\""},
        {"\x1b[2J\x7f\xc2\x85", "\\u{1b}[2J\\u{7f}\\u{85}", "\"\\u{1b}[2J\\u{7f}\\u{85}\""},
        {"caf\xc3\xa9 \xff\xe2\x82", "caf\xc3\xa9 \\xff\\xe2\\x82", "\"caf\xc3\xa9 \\xff\\xe2\\x82\""},
        {a200, a200, "\"" + a200 + "\""},
        {a200 + "b", a200 + "\u2026", "\"" + a200 + "\u2026\""},
        // Characters are counted, not bytes, and an escape is one character.
        {e200 + "é", e200 + "\u2026", "\"" + e200 + "\u2026\""},
        {std::string(199, 'a') + "\n" + "b", std::string(199, 'a') + "\\n\u2026", "\"" + std::string(199, 'a') + "\\n\u2026\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(shown_value(c.value), c.shown);
        EXPECT_EQ(quoted_value(c.value), c.quoted);
    }
    const std::string long_text(100000, 'z');
    // quoted_whole escapes in the same way but does not cut, whatever the length here.
    EXPECT_EQ(quoted_whole(long_text + "\n"), "\"" + long_text + "\\n\"");
}

TEST(WhiteSpace, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text, trimmed, end_trimmed;
    };
    // Trimming stops at the first thing that is not white space, so the malformed byte in "x \x80"
    // also keeps the space before it.
    const Case cases[] = {
        {"", "", ""},
        {" \t\n\r\v\f", "", ""},
        {" a b ", "a b", " a b"},
        // NO-BREAK SPACE, OGHAM SPACE MARK, EN QUAD, NARROW NO-BREAK SPACE, IDEOGRAPHIC SPACE
        {"\xC2\xA0" "x\xE1\x9A\x80\xE2\x80\x80\xE2\x80\xAF\xE3\x80\x80", "x", "\xC2\xA0" "x"},
        // ZERO WIDTH SPACE and ZERO WIDTH NO-BREAK SPACE are not white space.
        {"\xE2\x80\x8B" "x\xEF\xBB\xBF", "\xE2\x80\x8B" "x\xEF\xBB\xBF", "\xE2\x80\x8B" "x\xEF\xBB\xBF"},
        // A malformed tail is no white space, nor is a continuation byte that merely ends like one.
        {"x \x80", "x \x80", "x \x80"},
        {"x\xC2", "x\xC2", "x\xC2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
        EXPECT_EQ(trim_end_white_space(c.text), c.end_trimmed);
    }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
    EXPECT_EQ(ascii_lower("QUILT Fabric-1.0 ÄÖ"), "quilt fabric-1.0 ÄÖ");
    EXPECT_TRUE(equal_ignoring_ascii_case("ABCdef0123", "abcDEF0123"));
    EXPECT_FALSE(equal_ignoring_ascii_case("abc", "abcd"));
    // In UTF-8 these are C3 84 and C3 A4, which differ by the ASCII case bit only, so comparing
    // bytes without checking for letters would call them equal.
    EXPECT_FALSE(equal_ignoring_ascii_case("Ä", "ä"));
    EXPECT_FALSE(equal_ignoring_ascii_case("[", "{"));  // 0x5B and 0x7B differ by the case bit only
}

TEST(Placeholders, ReplaceAllIsLeftToRightWithoutOverlap) {
    // The match at the start uses up two letters and leaves one, hence "ba" and not "ab".
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
    // Inserted text is not searched again. Otherwise a replacement that contains the pattern would
    // never come to an end.
    EXPECT_EQ(replace_all("${x}${x}", "${x}", "${x}${x}"), "${x}${x}${x}${x}");
    EXPECT_EQ(replace_all("none", "${x}", "y"), "none");
    // An empty pattern would match at every position, so the text is returned as it is.
    EXPECT_EQ(replace_all("abc", "", "y"), "abc");
}

}  // namespace
