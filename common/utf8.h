// UTF-8 checks for text that arrives from outside the process.
#pragma once

#include <cstddef>
#include <string_view>

namespace qx {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The number of characters (code points) of well-formed UTF-8 text; for other text, the
// number of bytes that do not continue a sequence.
std::size_t utf8_length(std::string_view text);

}  // namespace qx
