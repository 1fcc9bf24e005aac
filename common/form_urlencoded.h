// application/x-www-form-urlencoded text: query pairs as browsers send them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

using FormPair = std::pair<std::string, std::string>;

// One name or value: '+' is a space and "%XX" a byte; a '%' without two hex digits stays.
std::string form_decode(std::string_view text);
// Space as '+', and every byte but letters, digits, '*', '-', '.' and '_' as "%XX".
std::string form_encode(std::string_view text);
// The pairs of a query in order; empty pieces between '&' are skipped, a piece without '='
// has an empty value.
std::vector<FormPair> decode_form_pairs(std::string_view query);

}  // namespace qx
