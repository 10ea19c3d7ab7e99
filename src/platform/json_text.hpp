#pragma once
// The two JSON text forms the program writes. Objects keep their key order; strings are escaped
// only where JSON requires it (quotation mark, backslash, control characters); integers stay integers.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vandrel::platform {

// No whitespace between tokens, no final line end.
std::string to_compact_json(const nlohmann::ordered_json& value);
// Two spaces per level, one member or element per line, "[]"/"{}" when empty, no final line end.
std::string to_pretty_json(const nlohmann::ordered_json& value);
// A text as the contents of a JSON string, without the quotation marks around it: what the two
// forms above write between them, so that a value pasted into a JSON text stays one string.
std::string json_string_contents(std::string_view text);

}  // namespace vandrel::platform
