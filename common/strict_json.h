// A strict JSON reader for text from another process or a file: refuses more than `limit`
// bytes, a byte order mark, text that is not UTF-8, a raw NUL byte, a key repeated inside one
// object, arrays and objects nested more than `kMaxJsonDepth` deep, and anything after the
// value. The depth limit keeps every later walk of the value (writing it back, comparing,
// converting) from recursing without bound. Objects keep their keys in the order read. The error
// sentences name `what` and the fault, never the text itself (it may carry secrets).
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qx {

// Deeper nesting than any value these readers serve; the lenient reader (json_text.h) has it too.
inline constexpr std::size_t kMaxJsonDepth = 64;

// `what` starts the error sentence, for example "The workspace request".
Result<nlohmann::ordered_json> parse_strict_json(std::string_view text, std::size_t limit,
                                                 std::string_view what);

}  // namespace qx
