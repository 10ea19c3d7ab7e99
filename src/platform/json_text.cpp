/*
 * Turns JSON values into text through one strict dump, so that a string that is not valid UTF-8 is
 * thrown as the program's own error instead of being written altered.
 */
#include "platform/json_text.hpp"

#include "errors.hpp"

namespace vandrel::platform {

namespace {
std::string dump(const nlohmann::ordered_json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::exception& failure) {
        throw from_json_error(failure.what(), 0, 0);
    }
}
}  // namespace

std::string to_compact_json(const nlohmann::ordered_json& value) { return dump(value, -1); }

std::string to_pretty_json(const nlohmann::ordered_json& value) { return dump(value, 2); }

std::string json_string_contents(std::string_view text) {
    // The dumped text has a quotation mark at each end, so an empty text gives two characters and
    // then nothing.
    std::string quoted = to_compact_json(nlohmann::ordered_json(std::string(text)));
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace vandrel::platform
