// UTF-8 checks shared by the readers of stored and typed text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// The number of characters (code points) of well-formed UTF-8 text; for other text, the
// number of bytes that do not continue a sequence.
std::size_t utf8_length(std::string_view text);

// Removes Unicode white space (the White_Space property) at both ends. Text that is not
// well-formed UTF-8 at an end is left as it is there.
std::string_view trim_unicode_space(std::string_view text);

// The words between runs of Unicode white space, with every byte that is not part of
// well-formed UTF-8 replaced by U+FFFD.
std::vector<std::string> split_unicode_space(std::string_view text);

}  // namespace qx
