// Small Unicode helpers over UTF-8 text: white space as Unicode defines it, character by
// character decoding that never fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

// The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);

// The character that starts `text` (not empty) and its length in bytes. A byte that does not
// start a valid sequence reads as U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode_utf8_char(std::string_view text);

// White space removed at both ends.
std::string_view trim_white_space(std::string_view text);

// The words between runs of white space. Invalid bytes become U+FFFD.
std::vector<std::string> split_white_space(std::string_view text);

}  // namespace qx
