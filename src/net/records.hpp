#pragma once
// Reading response bodies as JSON. One strict pull reader serves both the typed records of the
// version site and the loader service and the generic values whose objects keep their key order.
// Every failure names what went wrong and the line and column where reading stopped, because that
// text is all a user ever sees of a malformed body.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/timestamp.hpp"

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

class JsonReader;
template <class Record>
class RecordFields;

// Pull reader over one body. Record parsers call the read_* operations in the order the document
// is laid out; each operation consumes exactly one value or throws DecodeError.
class JsonReader {
public:
    explicit JsonReader(std::string_view body) noexcept;

    // After the top-level value only whitespace may remain.
    void finish();

    std::string read_string();
    bool read_bool();
    // An integer within the range of `Int`, std::uint32_t or std::int32_t ("u32" and "i32" in the
    // texts).
    template <class Int>
    Int read_integer();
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

// ===== Records by field table =====
//
// A record type is read by a table that pairs each JSON key with the member it fills, in the
// order the record declares them:
//
//     const RecordFields<VersionDownload> DOWNLOAD{"VersionDownload",
//         {{"sha1", &VersionDownload::sha1}, {"size", &VersionDownload::size}, {"url", &VersionDownload::url}}};
//
// The member's type says how its value is read: text, flag, u32, i32 or an RFC 3339 timestamp; a
// nested record by the table given with it; a std::vector of either as a JSON array; a
// std::optional of either as a key that may be missing or null.

// The scalar values a field can hold.
void read_scalar(JsonReader& reader, std::string& out);
void read_scalar(JsonReader& reader, bool& out);
void read_scalar(JsonReader& reader, std::uint32_t& out);
void read_scalar(JsonReader& reader, std::int32_t& out);
void read_scalar(JsonReader& reader, platform::Timestamp& out);

namespace detail {
template <class T>
struct Shape {
    static constexpr bool optional = false;
};
template <class T>
struct Shape<std::optional<T>> {
    static constexpr bool optional = true;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// One value into `out`: lists and optionals unwrapped, the innermost value read by `read_one`.
template <class T, class ReadOne>
void read_into(JsonReader& reader, T& out, const ReadOne& read_one);
}  // namespace detail

template <class Record>
class Field {
public:
    // A member of a scalar type, or a list or optional of one.
    template <class T>
    Field(std::string_view key, T Record::*member)
        : info_{key, detail::Shape<T>::optional}, read_([member](JsonReader& reader, Record& record) {
              detail::read_into(reader, record.*member, [](JsonReader& r, auto& value) { read_scalar(r, value); });
          }) {}

    // A member that is a nested record, or a list or optional of them, read by `nested`.
    template <class T, class Nested>
    Field(std::string_view key, T Record::*member, const RecordFields<Nested>& nested)
        : info_{key, detail::Shape<T>::optional}, read_([member, &nested](JsonReader& reader, Record& record) {
              detail::read_into(reader, record.*member,
                                [&nested](JsonReader& r, Nested& value) { nested.read(r, value); });
          }) {}

    const RecordField& info() const { return info_; }
    void read(JsonReader& reader, Record& record) const { read_(reader, record); }

private:
    RecordField info_;
    std::function<void(JsonReader&, Record&)> read_;
};

// The field table of one record type; `name` is what the reader's texts call it ("struct <name>").
template <class Record>
class RecordFields {
public:
    RecordFields(std::string_view name, std::initializer_list<Field<Record>> fields) : name_(name), fields_(fields) {
        for (const auto& field : fields_) keys_.push_back(field.info());
    }

    void read(JsonReader& reader, Record& record) const;
    Record read(JsonReader& reader) const {
        Record record;
        read(reader, record);
        return record;
    }
    // A whole body holding one such record, or an array of them.
    Record read_document(std::string_view body) const;
    std::vector<Record> read_list_document(std::string_view body) const;

private:
    std::string_view name_;
    std::vector<Field<Record>> fields_;
    std::vector<RecordField> keys_;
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

template <class T, class ReadOne>
void detail::read_into(JsonReader& reader, T& out, const ReadOne& read_one) {
    if constexpr (IsVector<T>::value) {
        reader.read_list([&] { read_into(reader, out.emplace_back(), read_one); });
    } else if constexpr (Shape<T>::optional) {
        if (reader.read_null()) {
            out.reset();
        } else {
            read_into(reader, out.emplace(), read_one);
        }
    } else {
        read_one(reader, out);
    }
}

template <class Record>
void RecordFields<Record>::read(JsonReader& reader, Record& record) const {
    reader.read_record(name_, keys_, [&](std::size_t k) { fields_[k].read(reader, record); });
}

template <class Record>
Record RecordFields<Record>::read_document(std::string_view body) const {
    return net::read_document(body, [this](JsonReader& reader) { return read(reader); });
}

template <class Record>
std::vector<Record> RecordFields<Record>::read_list_document(std::string_view body) const {
    return net::read_document(body, [this](JsonReader& reader) {
        std::vector<Record> records;
        reader.read_list([&] { read(reader, records.emplace_back()); });
        return records;
    });
}

}  // namespace vandrel::net
