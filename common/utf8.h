// UTF-8 checks shared by the readers of stored and typed text.
#pragma once

#include <string_view>

namespace qx {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// Removes Unicode white space (the White_Space property) at both ends. Text that is not
// well-formed UTF-8 at an end is left as it is there.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qx
