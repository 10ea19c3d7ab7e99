/*
 * Reads JSON text in one forward pass and turns it into typed records or ordered_json values,
 * failing with a message, line and column at the first thing it cannot accept. A single cursor,
 * cur_, moves through the body: peek skips white space and shows the next byte, the token readers
 * step over what they accept, and the value, list and record readers choose between them by that
 * byte. Strings with escapes are decoded into the shared buffer scratch_, so a returned view has
 * to be used or copied before the next string is read. Each container takes one unit of a depth
 * budget on entry and gives it back through leave_container. Failures are thrown from the deepest
 * reader straight to the caller, and the reader does not resume after one.
 */
#include "net/records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "platform/text.hpp"

namespace vandrel::net {

namespace {

using nlohmann::ordered_json;

// Both loops of parse_string use this text, so a string reports the same failure whether or not an
// escape came before the bad byte.
constexpr const char* CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";

// Exactly the four white space bytes of the JSON grammar; std::isspace would also accept vertical
// tab and form feed, and depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Numbers as they appear in messages: integers as written, floating point in plain decimal
// notation that always shows a decimal point, so 3.0 is not mistaken for the integer 3.
std::string show_float(double value) {
    // Fixed notation of a double needs well under 400 characters: about 310 for the largest
    // values, about 330 for the smallest, whose digits follow some 300 zeros.
    char buffer[512];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Returns -1 for a byte that is no hex digit, which read_hex4 turns into a failure.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Objects with more members than this get a hash index for the duplicate-key check, so that a
// large object is still read in linear time; small ones are scanned.
constexpr std::size_t INDEXED_OBJECT_SIZE = 16;

}  // namespace

// The rendered text is built from the member, because the parameter has already been moved from by
// then.
DecodeError::DecodeError(std::string text, std::size_t at_line, std::size_t at_column)
    : message(std::move(text)), line(at_line), column(at_column) {
    rendered = message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The result owns its text: read_value copies each string and key out of the body, so the body may
// go away afterwards.
nlohmann::ordered_json parse_json_value(std::string_view body) {
    return read_document(body, [](JsonReader& reader) { return reader.read_value(); });
}

// Keeps pointers into the body without copying it, so the body must outlive the reader and any
// view taken from it.
JsonReader::JsonReader(std::string_view body) noexcept
    : begin_(body.data()), cur_(body.data()), end_(body.data() + body.size()) {}

// ---- positions and failures ----

void JsonReader::fail_at(std::string message, const char* stop) const {
    // Positions are worked out only when something fails, so reading itself never counts lines.
    std::size_t line = 1;
    // The column counts bytes from the start of the line up to the stop, not characters, so a
    // two-byte letter adds two.
    const char* line_start = begin_;
    for (const char* p = begin_; p != stop; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    // With the stop just past the offending byte the column is one-based: in "[1,]" the bracket at
    // offset 3 gives stop 4 and column 4. If the offending byte is itself a line break, it has
    // already been counted, and the position is column 0 of the next line.
    throw DecodeError(std::move(message), line, static_cast<std::size_t>(stop - line_start));
}

// Blames the byte under the cursor, which has not been consumed yet; at the end of the body there
// is no such byte, and stepping past it would leave the buffer.
void JsonReader::fail_here(std::string message) const { fail_at(std::move(message), cur_ == end_ ? end_ : cur_ + 1); }

// Blames the last byte consumed, for a token that was well formed but is not acceptable, such as a
// number out of range.
void JsonReader::fail_after(std::string message) const { fail_at(std::move(message), cur_); }

// Consumes white space but not the byte it returns. The cast to unsigned char keeps bytes from
// 0x80 up positive, so that 0xFF cannot be confused with the -1 that means the end.
int JsonReader::peek() {
    while (cur_ != end_ && is_space(*cur_)) ++cur_;
    return cur_ == end_ ? -1 : static_cast<unsigned char>(*cur_);
}

// Called with the cursor still on the opening bracket, so that the failure points at it. The
// container that brings the budget to zero is itself refused.
void JsonReader::enter_container() {
    // Bounded nesting keeps the recursive reading (and the values it builds) far from the stack's end.
    if (--remaining_depth_ == 0) fail_here("recursion limit exceeded");
}

// White space after the document is accepted, since peek steps over it; anything else after it is
// a failure.
void JsonReader::finish() {
    if (peek() != -1) fail_here("trailing characters");
}

// Every path throws, which is why callers may end with this call and no return. A scalar is read
// in full first, so the message can show its value and the position is its last byte; if it is
// malformed, its own syntax error is thrown instead. Maps and sequences are reported at the
// opening bracket without being read.
void JsonReader::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case -1: fail_at("EOF while parsing a value", end_);
        case '"': found = "string " + text::quoted_value(parse_string(scratch_)); break;
        case '{': fail_here("invalid type: map, expected " + std::string(expected));
        case '[': fail_here("invalid type: sequence, expected " + std::string(expected));
        case 't':
            ++cur_;
            expect_literal("rue");
            found = "boolean `true`";
            break;
        case 'f':
            ++cur_;
            expect_literal("alse");
            found = "boolean `false`";
            break;
        case 'n':
            ++cur_;
            expect_literal("ull");
            found = "null";
            break;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            // The value is wanted here for the message, so a number too large for a double fails
            // as out of range before any type message is made.
            Number number = parse_number(true);
            switch (number.kind) {
                case Number::Unsigned: found = "integer `" + std::to_string(number.u) + "`"; break;
                case Number::Signed: found = "integer `" + std::to_string(number.i) + "`"; break;
                case Number::Float: found = "floating point `" + show_float(number.f) + "`"; break;
            }
            break;
        }
        default: fail_here("expected value");
    }
    fail_after("invalid type: " + found + ", expected " + std::string(expected));
}

// ---- tokens ----

void JsonReader::expect_literal(std::string_view rest) {
    // The caller has already consumed the first letter. "nul" at the end of the body fails as an
    // unexpected end, "nulx" at the x. What follows a complete literal is not looked at: in
    // "truex" the x is left for the next token to reject.
    for (char expected : rest) {
        if (cur_ == end_) fail_at("EOF while parsing a value", end_);
        if (*cur_ != expected) fail_here("expected ident");
        ++cur_;
    }
}

unsigned JsonReader::read_hex4() {
    unsigned value = 0;
    // Exactly four digits are taken, the first being the most significant: "00e9" gives 0xE9. A
    // fifth hex digit is ordinary text.
    for (int k = 0; k < 4; ++k) {
        if (cur_ == end_) fail_at("EOF while parsing a string", end_);
        int digit = hex_value(*cur_);
        if (digit < 0) fail_here("invalid escape");
        value = value * 16 + static_cast<unsigned>(digit);
        ++cur_;
    }
    return value;
}

// At the backslash of an escape; appends what it stands for.
void JsonReader::decode_escape(std::string& out) {
    // The cursor ends just after the whole escape, which is where parse_string starts its next raw
    // stretch.
    ++cur_;
    if (cur_ == end_) fail_at("EOF while parsing a string", end_);
    char c = *cur_;
    ++cur_;
    switch (c) {
        case '"': out.push_back('"'); return;
        case '\\': out.push_back('\\'); return;
        case '/': out.push_back('/'); return;
        case 'b': out.push_back('\b'); return;
        case 'f': out.push_back('\f'); return;
        case 'n': out.push_back('\n'); return;
        case 'r': out.push_back('\r'); return;
        case 't': out.push_back('\t'); return;
        case 'u': break;
        default: fail_at("invalid escape", cur_);
    }
    unsigned unit = read_hex4();
    // A trailing half is meaningful only after a leading one, which would have consumed it below;
    // on its own it stands for no character and has no UTF-8 form.
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail_after("lone trailing surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // The length is tested before the two bytes are looked at, so a body that ends right after
        // the leading half is reported as a lone surrogate.
        if (end_ - cur_ < 2 || cur_[0] != '\\' || cur_[1] != 'u') {
            fail_after("lone leading surrogate in hex escape");
        }
        cur_ += 2;
        unsigned low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail_after("lone leading surrogate in hex escape");
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, unit);
}

// At the lead byte of a multi-byte sequence; steps over it when it is well-formed UTF-8.
void JsonReader::check_utf8_sequence() {
    const text::Utf8Step step = text::decode_utf8(std::string_view(cur_, static_cast<std::size_t>(end_ - cur_)), 0);
    if (!step.valid) {
        // For an invalid sequence the step's length is the offset of the byte that breaks it. If
        // that is the end of the body, the sequence was cut short and the failure is a missing
        // end, not a bad character.
        const char* breaking = cur_ + step.length;
        if (breaking == end_) fail_at("EOF while parsing a string", end_);
        fail_at("invalid unicode code point", breaking + 1);
    }
    cur_ += step.length;
}

// At the opening quote. The text is a view into the body when it has no escapes (the common case,
// which costs no copy at all); otherwise it is decoded into `scratch`, which the view then points at.
std::string_view JsonReader::parse_string(std::string& scratch) {
    ++cur_;
    const char* start = cur_;
    for (;;) {
        if (cur_ == end_) fail_at("EOF while parsing a string", end_);
        // Without the cast a plain char may be negative for bytes from 0x80 up, and they would
        // pass for control characters.
        unsigned char c = static_cast<unsigned char>(*cur_);
        if (c == '"') {
            std::string_view text(start, static_cast<std::size_t>(cur_ - start));
            ++cur_;
            return text;
        }
        if (c == '\\') break;
        if (c < 0x20) fail_here(CONTROL_CHARACTER);
        if (c < 0x80) {
            ++cur_;
        } else {
            check_utf8_sequence();
        }
    }
    // The first escape ends the view-only path: the text before it is copied, and from here on
    // scratch collects the decoded string.
    scratch.assign(start, cur_);
    // Marks the start of the raw bytes not yet copied. They are appended in one piece at the next
    // escape or at the closing quote, rather than byte by byte.
    const char* run = cur_;
    for (;;) {
        if (cur_ == end_) fail_at("EOF while parsing a string", end_);
        unsigned char c = static_cast<unsigned char>(*cur_);
        if (c == '"') {
            scratch.append(run, cur_);
            ++cur_;
            // This view holds until scratch is written again, which for scratch_ can be the next
            // string read.
            return scratch;
        }
        if (c == '\\') {
            scratch.append(run, cur_);
            decode_escape(scratch);
            run = cur_;
        } else if (c < 0x20) {
            fail_here(CONTROL_CHARACTER);
        } else if (c < 0x80) {
            ++cur_;
        } else {
            check_utf8_sequence();
        }
    }
}

// At '-' or a digit. Strict JSON grammar: no leading zeros, no '+', digits required after '.' and
// in an exponent. Integers that fit are kept exact; everything else becomes a double.
JsonReader::Number JsonReader::parse_number(bool want_value) {
    const char* start = cur_;
    bool negative = false;
    if (*cur_ == '-') {
        negative = true;
        ++cur_;
    }
    if (cur_ == end_) fail_at("EOF while parsing a value", end_);
    std::uint64_t magnitude = 0;
    bool overflow = false;
    const char* int_start = cur_;
    if (*cur_ == '0') {
        ++cur_;
        // After a leading zero another digit is refused, so "01" fails at column 2, while "0",
        // "0.5" and "0e1" go on.
        if (cur_ != end_ && is_digit(*cur_)) fail_here("invalid number");
    } else if (is_digit(*cur_)) {
        constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint64_t>::max();
        while (cur_ != end_ && is_digit(*cur_)) {
            auto digit = static_cast<std::uint64_t>(*cur_ - '0');
            // Tests before multiplying, so the sum cannot wrap. With the limit
            // 18446744073709551615, the prefix 1844674407370955161 still takes a 5, but a 6 sets
            // overflow. The flag is not cleared again, and the magnitude is not used once it is
            // set.
            if (magnitude > (LIMIT - digit) / 10) overflow = true;
            else magnitude = magnitude * 10 + digit;
            ++cur_;
        }
    } else {
        fail_here("invalid number");
    }
    const char* int_end = cur_;
    bool fractional = false;
    const char* fraction_start = nullptr;
    long long exponent = 0;
    if (cur_ != end_ && *cur_ == '.') {
        fractional = true;
        ++cur_;
        if (cur_ == end_) fail_at("EOF while parsing a value", end_);
        if (!is_digit(*cur_)) fail_here("invalid number");
        fraction_start = cur_;
        while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    }
    const char* fraction_end = cur_;
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
        fractional = true;
        ++cur_;
        bool negative_exponent = false;
        if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) {
            negative_exponent = *cur_ == '-';
            ++cur_;
        }
        if (cur_ == end_) fail_at("EOF while parsing a value", end_);
        if (!is_digit(*cur_)) fail_here("invalid number");
        while (cur_ != end_ && is_digit(*cur_)) {
            // Growth stops once the exponent has ten digits, far beyond the range of a double, so
            // a long row of exponent digits cannot overflow the integer.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (*cur_ - '0');
            ++cur_;
        }
        if (negative_exponent) exponent = -exponent;
    }

    Number number;
    // Without a wanted value only the grammar is checked, so 1e999 passes in a skipped field but
    // fails as out of range where it is read. The number returned here must not be used.
    if (!want_value) return number;
    if (!fractional && !overflow) {
        if (!negative) {
            number.kind = Number::Unsigned;
            number.u = magnitude;
            return number;
        }
        if (magnitude == 0) {
            // "-0" has no integer form that keeps its sign.
            number.kind = Number::Float;
            number.f = -0.0;
            return number;
        }
        // The negative side reaches one further than the positive: a magnitude of
        // 9223372036854775808 is the smallest int64. Anything larger falls through and becomes a
        // double.
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            number.kind = Number::Signed;
            // Negating as unsigned is defined even for the smallest int64, whose magnitude has no
            // positive int64 form.
            number.i = static_cast<std::int64_t>(0 - magnitude);
            return number;
        }
    }
    number.kind = Number::Float;
    // Converts the original text, not the accumulated digits, so the result is correctly rounded,
    // and it does not depend on the locale.
    auto result = std::from_chars(start, cur_, number.f, std::chars_format::general);
    // from_chars leaves the output unchanged in this case and gives the same code for both
    // directions, so the direction has to be worked out here.
    if (result.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double. Which one follows from the decimal exponent of the
        // first significant digit.
        long long magnitude_exponent = exponent;
        const char* first = std::find_if(int_start, int_end, [](char c) { return c != '0'; });
        if (first != int_end) {
            // Adds the integer digits from the first significant one on: 123e400 gives 403, too
            // large.
            magnitude_exponent += int_end - first;
        } else if (fraction_start != nullptr) {
            const char* nonzero = std::find_if(fraction_start, fraction_end, [](char c) { return c != '0'; });
            // Subtracts the zeros after the point: 0.001e-400 gives -402, too small. The sign is
            // enough, as values near 1 are in range and do not come here.
            magnitude_exponent -= nonzero - fraction_start;
        }
        if (magnitude_exponent > 0) fail_after("number out of range");
        // A number too small for a double is rounded to zero with its sign kept, not refused.
        number.f = negative ? -0.0 : 0.0;
    }
    return number;
}

// ---- values ----

std::string JsonReader::read_string() {
    if (peek() != '"') fail_invalid_type("a string");
    // Copied because the view may point into scratch_, which a later string overwrites.
    return std::string(parse_string(scratch_));
}

bool JsonReader::read_bool() {
    int c = peek();
    if (c == 't') {
        ++cur_;
        expect_literal("rue");
        return true;
    }
    if (c == 'f') {
        ++cur_;
        expect_literal("alse");
        return false;
    }
    fail_invalid_type("a boolean");
}

bool JsonReader::read_null() {
    // Consumes nothing when the value is not null, so the caller can go on to read it as another
    // type.
    if (peek() != 'n') return false;
    ++cur_;
    expect_literal("ull");
    return true;
}

// Accepts only numbers written as integers: 3.0 and 1e2 are refused even though their values are
// whole, and so is -0, which parse_number returns as a double.
template <class Int>
Int JsonReader::read_integer() {
    static_assert(std::is_same_v<Int, std::uint32_t> || std::is_same_v<Int, std::int32_t>);
    constexpr const char* type = std::is_signed_v<Int> ? "i32" : "u32";
    int c = peek();
    if (c != '-' && !(c >= '0' && c <= '9')) fail_invalid_type(type);
    const char* start = cur_;
    Number number = parse_number(true);
    switch (number.kind) {
        case Number::Unsigned:
            // For u32, 4294967295 is accepted and 4294967296 is not. Comparing in 64 bits keeps
            // the narrowing below from dropping bits.
            if (number.u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
                fail_after("invalid value: integer `" + std::to_string(number.u) + "`, expected " + type);
            }
            return static_cast<Int>(number.u);
        case Number::Signed:
            // Only a number below zero is signed here: out of range for u32 whatever its size.
            if (number.i < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
                fail_after("invalid value: integer `" + std::to_string(number.i) + "`, expected " + type);
            }
            return static_cast<Int>(number.i);
        case Number::Float: break;
    }
    // Goes back to the start of the number so that fail_invalid_type can read it again and show
    // it, as in "invalid type: floating point `3.0`, expected u32".
    cur_ = start;
    fail_invalid_type(type);
}

// The definition is in this source file, so other source files can link against these two
// instantiations.
template std::uint32_t JsonReader::read_integer<std::uint32_t>();
template std::int32_t JsonReader::read_integer<std::int32_t>();

// Skipped content is still checked in full: grammar, escapes, UTF-8 and nesting depth all fail as
// they would in a value that is read.
void JsonReader::skip_value() {
    switch (peek()) {
        case -1: fail_at("EOF while parsing a value", end_);
        case '"': parse_string(scratch_); return;
        case 't': ++cur_; expect_literal("rue"); return;
        case 'f': ++cur_; expect_literal("alse"); return;
        case 'n': ++cur_; expect_literal("ull"); return;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': parse_number(false); return;
        case '[': {
            // The lambda captures nothing and reaches the reader through the context pointer.
            read_list_impl(this, [](void* context, std::size_t) { static_cast<JsonReader*>(context)->skip_value(); });
            return;
        }
        case '{': {
            // With no declared fields every key goes back to skip_value and the null callback is
            // not called. Repeated keys therefore pass in a skipped object.
            read_record_impl({}, {}, nullptr, nullptr);
            return;
        }
        default: fail_here("expected value");
    }
}

nlohmann::ordered_json JsonReader::read_value() {
    switch (peek()) {
        case -1: fail_at("EOF while parsing a value", end_);
        case '"': return ordered_json(std::string(parse_string(scratch_)));
        case 't': ++cur_; expect_literal("rue"); return ordered_json(true);
        case 'f': ++cur_; expect_literal("alse"); return ordered_json(false);
        case 'n': ++cur_; expect_literal("ull"); return ordered_json(nullptr);
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            Number number = parse_number(true);
            switch (number.kind) {
                // Integers stay integers in the result, so a value above the int64 range, or one
                // that a double would round, keeps all its digits.
                case Number::Unsigned: return ordered_json(number.u);
                case Number::Signed: return ordered_json(number.i);
                case Number::Float: break;
            }
            return ordered_json(number.f);
        }
        case '[': return read_array_value();
        case '{': return read_object_value();
        default: fail_here("expected value");
    }
}

nlohmann::ordered_json JsonReader::read_array_value() {
    ordered_json array = ordered_json::array();
    auto& elements = array.get_ref<ordered_json::array_t&>();
    // Nested arrays and objects come back here through read_value, so the recursion is bounded by
    // the depth budget that read_list_impl and read_object_value draw on.
    auto append = [&] { elements.push_back(read_value()); };
    read_list(append);
    return array;
}

nlohmann::ordered_json JsonReader::read_object_value() {
    enter_container();
    ++cur_;
    ordered_json object = ordered_json::object();
    // The ordered map looks keys up by scanning; members are appended to its underlying vector
    // directly and duplicates found through our own index, so large objects stay linear.
    ordered_json::object_t::Container& members = object.get_ref<ordered_json::object_t&>();
    std::unordered_map<std::string, std::size_t> index;
    std::string key;

    int c = peek();
    if (c == '}') {
        ++cur_;
        leave_container();
        return object;
    }
    for (;;) {
        if (c == -1) fail_at("EOF while parsing an object", end_);
        if (c != '"') fail_here("key must be a string");
        // The key is copied before the value is read, because reading the value may overwrite
        // scratch_.
        key.assign(parse_string(scratch_));
        c = peek();
        if (c == -1) fail_at("EOF while parsing an object", end_);
        if (c != ':') fail_here("expected `:`");
        ++cur_;
        ordered_json value = read_value();

        // A position equal to the size means that the key is new.
        std::size_t existing = members.size();
        if (members.size() < INDEXED_OBJECT_SIZE) {
            for (std::size_t k = 0; k < members.size(); ++k) {
                if (members[k].first == key) {
                    existing = k;
                    break;
                }
            }
        } else {
            // The index is built once, when a key arrives with 16 members stored, and then holds
            // all of them; below, each new member is added to it as well.
            if (index.empty()) {
                for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
            }
            auto found = index.find(key);
            if (found != index.end()) existing = found->second;
        }
        if (existing < members.size()) {
            // A repeated key keeps its first place and takes the last value: {"a":1,"b":2,"a":3}
            // becomes a = 3, b = 2.
            members[existing].second = std::move(value);
        } else {
            // The index entry comes first because the current size is the position that the new
            // member is about to take.
            if (!index.empty()) index.emplace(key, members.size());
            members.emplace_back(key, std::move(value));
        }

        if (!object_continues()) break;
        c = peek();
    }
    // The closing brace is still under the cursor when the loop ends.
    ++cur_;
    leave_container();
    return object;
}

// ---- lists and records ----

bool JsonReader::object_continues() {
    // Called after a member's value. True means that the comma is consumed and something other
    // than a closing brace follows; false leaves the brace for the caller to step over.
    int c = peek();
    if (c == ',') {
        ++cur_;
        c = peek();
        if (c == '}') fail_here("trailing comma");
        if (c == -1) fail_at("EOF while parsing a value", end_);
        return true;
    }
    if (c == '}') return false;
    if (c == -1) fail_at("EOF while parsing an object", end_);
    fail_here("expected `,` or `}`");
}

void JsonReader::read_list_impl(void* context, Callback element) {
    // For an empty list the callback is not called. Otherwise it must consume exactly one value
    // per call, since a comma or the closing bracket is expected right after it; its index
    // argument is 0 for every element.
    if (peek() != '[') fail_invalid_type("a sequence");
    enter_container();
    ++cur_;
    int c = peek();
    if (c == -1) fail_at("EOF while parsing a list", end_);
    if (c != ']') {
        for (;;) {
            element(context, 0);
            c = peek();
            if (c == ',') {
                ++cur_;
                // Checked here so that "[1,]" is reported as a trailing comma and not as a bad
                // element. A body that ends after the comma is left to the element reader to
                // report.
                if (peek() == ']') fail_here("trailing comma");
                continue;
            }
            if (c == ']') break;
            if (c == -1) fail_at("EOF while parsing a list", end_);
            fail_here("expected `,` or `]`");
        }
    }
    ++cur_;
    leave_container();
}

// With no name and no fields this skips any object, which is how skip_value reads one.
void JsonReader::read_record_impl(std::string_view name, std::span<const RecordField> fields, void* context,
                                  Callback field) {
    int c = peek();
    if (c == '{') {
        enter_container();
        ++cur_;
        // One bit for each declared field, in the order of the declarations, so a record can have
        // at most 64 of them.
        std::uint64_t seen = 0;
        c = peek();
        if (c != '}') {
            for (;;) {
                if (c == -1) fail_at("EOF while parsing an object", end_);
                if (c != '"') fail_here("key must be a string");
                // The view may point into scratch_, so it is used for the lookup and the duplicate
                // message before the field's value is read, and not afterwards.
                std::string_view key = parse_string(scratch_);
                std::size_t declared = fields.size();
                for (std::size_t k = 0; k < fields.size(); ++k) {
                    if (fields[k].key == key) {
                        declared = k;
                        break;
                    }
                }
                // Only declared fields are checked for repetition. It is a failure here, unlike in
                // read_object_value, where the last value wins.
                if (declared < fields.size() && (seen & (std::uint64_t{1} << declared)) != 0) {
                    fail_after("duplicate field `" + std::string(key) + "`");
                }
                c = peek();
                if (c == -1) fail_at("EOF while parsing an object", end_);
                if (c != ':') fail_here("expected `:`");
                ++cur_;
                if (declared < fields.size()) {
                    seen |= std::uint64_t{1} << declared;
                    field(context, declared);
                } else {
                    // Unknown keys are tolerated, but their values must still be valid JSON.
                    skip_value();
                }
                if (!object_continues()) break;
                c = peek();
            }
        }
        ++cur_;
        leave_container();
        // Runs after the closing brace is consumed, so the position is that of the brace, and the
        // first missing field in declaration order is the one named. For an absent optional field
        // the callback was not called, so its target keeps the value it had.
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (!fields[k].optional && (seen & (std::uint64_t{1} << k)) == 0) {
                fail_after("missing field `" + std::string(fields[k].key) + "`");
            }
        }
        return;
    }
    // A record may also be written as an array of its fields in declaration order. Every position
    // must be filled, optional ones too: with three fields, ["a","b"] fails as invalid length 2.
    if (c == '[' && field != nullptr) {
        enter_container();
        ++cur_;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            c = peek();
            if (c == -1) fail_at("EOF while parsing a list", end_);
            if (c == ']') {
                fail_here("invalid length " + std::to_string(k) + ", expected struct " + std::string(name) +
                          " with " + std::to_string(fields.size()) + " elements");
            }
            if (k > 0) {
                if (c != ',') fail_here("expected `,` or `]`");
                ++cur_;
                if (peek() == ']') fail_here("trailing comma");
            }
            field(context, k);
        }
        c = peek();
        if (c == ',') {
            ++cur_;
            // Extra elements are refused, whereas extra keys in the object form are skipped.
            fail_here(peek() == ']' ? "trailing comma" : "trailing characters");
        }
        if (c == -1) fail_at("EOF while parsing a list", end_);
        if (c != ']') fail_here("expected `,` or `]`");
        ++cur_;
        leave_container();
        return;
    }
    fail_invalid_type("struct " + std::string(name));
}

// ---- scalar fields ----

void read_scalar(JsonReader& reader, std::string& out) { out = reader.read_string(); }
// Each overload assigns after the read has succeeded, so a failed read leaves the target as it
// was.
void read_scalar(JsonReader& reader, bool& out) { out = reader.read_bool(); }
void read_scalar(JsonReader& reader, std::uint32_t& out) { out = reader.read_integer<std::uint32_t>(); }
void read_scalar(JsonReader& reader, std::int32_t& out) { out = reader.read_integer<std::int32_t>(); }

void read_scalar(JsonReader& reader, platform::Timestamp& out) {
    const std::string text = reader.read_string();
    const auto time = platform::parse_rfc3339(text);
    // The string has been consumed by now, so the position reported is its closing quote.
    if (!time) reader.fail_after("invalid value: string " + text::quoted_value(text) + ", expected an RFC 3339 date and time");
    out = *time;
}

}  // namespace vandrel::net
