#pragma once
// Reading response bodies as JSON. One strict pull reader serves both the typed records of the
// version site and the loader service and the generic values whose objects keep their key order.
// Every failure names what went wrong and the line and column where reading stopped, because that
// text is all a user ever sees of a malformed body.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace vandrel::net {

// A body that could not be decoded: the reader's message and where it stopped (1-based line and
// column; the column counts bytes and points at the character where reading stopped).
struct DecodeError : std::exception {
    std::string message;  // e.g. "missing field `details`"
    std::size_t line = 0, column = 0;
    std::string rendered;  // message + " at line L column C"

    DecodeError(std::string text, std::size_t at_line, std::size_t at_column);
    const char* what() const noexcept override { return rendered.c_str(); }
};

// The whole body as one generic value. Objects keep the key order of the text; a key that occurs
// twice keeps its first position and takes the later value. Throws DecodeError.
nlohmann::ordered_json parse_json_value(std::string_view body);

// One declared key of a record, in declared order.
struct RecordField {
    std::string_view key;
    bool optional = false;  // missing or null means absent
};

// Pull reader over one body. Record parsers call the read_* operations in the order the document
// is laid out; each operation consumes exactly one value or throws DecodeError.
class JsonReader {
public:
    explicit JsonReader(std::string_view body) noexcept;

    // After the top-level value only whitespace may remain.
    void finish();

    std::string read_string();
    bool read_bool();
    std::uint32_t read_u32();
    std::int32_t read_i32();
    // Consumes a null and answers true; any other value is left in place.
    bool read_null();
    // Consumes any well-formed value without keeping it.
    void skip_value();
    nlohmann::ordered_json read_value();

    // A JSON array; `element()` is called once per element and must consume it.
    template <class F>
    void read_list(F&& element);

    // A record named `name` (its texts read "struct <name>"), either as an object of the declared
    // keys or as an array of the field values in declared order. `field(i)` is called with the
    // index of each declared field present and must consume its value; undeclared keys are skipped.
    template <class F>
    void read_record(std::string_view name, std::span<const RecordField> fields, F&& field);

    // Fails at the current position, which is just after the last value read.
    [[noreturn]] void fail_after(std::string message) const;

private:
    using Callback = void (*)(void* context, std::size_t index);

    struct Number {
        enum Kind { Unsigned, Signed, Float } kind = Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    void read_list_impl(void* context, Callback element);
    void read_record_impl(std::string_view name, std::span<const RecordField> fields, void* context,
                          Callback field);

    int peek();
    void enter_container();
    // After an object member: true when a comma announces another member, false at the
    // closing brace (left in place); anything else fails.
    bool object_continues();
    void leave_container() { ++remaining_depth_; }
    void expect_literal(std::string_view rest);
    std::string_view parse_string(std::string& scratch);
    void decode_escape(std::string& out);
    unsigned read_hex4();
    void check_utf8_sequence();
    Number parse_number(bool want_value);
    nlohmann::ordered_json read_object_value();
    nlohmann::ordered_json read_array_value();
    [[noreturn]] void fail_invalid_type(std::string_view expected);
    [[noreturn]] void fail_at(std::string message, const char* stop) const;
    [[noreturn]] void fail_here(std::string message) const;

    const char* begin_;
    const char* cur_;
    const char* end_;
    int remaining_depth_ = 128;
    std::string scratch_;
};

// Reads one whole body with `read(reader)` and requires that nothing but whitespace follows.
template <class F>
auto read_document(std::string_view body, F&& read) {
    JsonReader reader(body);
    auto value = read(reader);
    reader.finish();
    return value;
}

template <class F>
void JsonReader::read_list(F&& element) {
    using Fn = std::remove_reference_t<F>;
    read_list_impl(const_cast<void*>(static_cast<const void*>(&element)),
                   [](void* context, std::size_t) { (*static_cast<Fn*>(context))(); });
}

template <class F>
void JsonReader::read_record(std::string_view name, std::span<const RecordField> fields, F&& field) {
    using Fn = std::remove_reference_t<F>;
    read_record_impl(name, fields, const_cast<void*>(static_cast<const void*>(&field)),
                     [](void* context, std::size_t index) { (*static_cast<Fn*>(context))(index); });
}

}  // namespace vandrel::net
