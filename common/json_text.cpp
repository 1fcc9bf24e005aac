#include "common/json_text.h"

#include "common/strict_json.h"

namespace qx {
namespace {

struct TextTooDeep {};

}  // namespace

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
  // Valid JSON never holds a raw NUL (inside a string it is written "\u0000").
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  const auto track = [&depth](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      if (++depth > kMaxJsonDepth) throw TextTooDeep{};
    } else if (event == Event::object_end || event == Event::array_end) {
      --depth;
    }
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const TextTooDeep&) {
    return std::nullopt;
  }
}

}  // namespace qx
