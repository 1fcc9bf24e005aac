#include "common/json_text.h"

namespace qx {

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
  // Valid JSON never holds a raw NUL (inside a string it is written "\u0000").
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace qx
