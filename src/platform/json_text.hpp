#pragma once
// The two JSON text forms the program writes. Objects keep their key order; strings are escaped
// only where JSON requires it (quotation mark, backslash, control characters); integers stay integers.
#include <string>

#include <nlohmann/json.hpp>

namespace vandrel::platform {

// No whitespace between tokens, no final line end.
std::string to_compact_json(const nlohmann::ordered_json& value);
// Two spaces per level, one member or element per line, "[]"/"{}" when empty, no final line end.
std::string to_pretty_json(const nlohmann::ordered_json& value);

}  // namespace vandrel::platform
