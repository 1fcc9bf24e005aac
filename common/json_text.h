// Lenient reading of one JSON value (a repeated key keeps its last value) for text whose
// strictness is no contract of ours, which must still be one whole value: the parser takes a
// raw NUL byte for the end of the text and would silently ignore whatever follows it.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx {

// The value; nothing for text that does not parse or holds a raw NUL byte.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

}  // namespace qx
