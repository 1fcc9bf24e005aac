// Lenient reading of one JSON value (a repeated key keeps its last value) for text whose
// strictness is no contract of ours, which must still be one whole value: the parser takes a
// raw NUL byte for the end of the text and would silently ignore whatever follows it. Arrays
// and objects nested more than kMaxJsonDepth (strict_json.h) deep are refused, so no later
// walk of the value recurses without bound.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx {

// The value; nothing for text that does not parse, holds a raw NUL byte or nests too deeply.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

}  // namespace qx
