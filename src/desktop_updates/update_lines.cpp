/*
 * Turns one line of JSON into the submenu changes it asks for. The detail is taken first, a
 * restart request then ends the reading, and otherwise the stage decides status, notification and
 * title. Nothing is kept between calls.
 */
#include "src/desktop_updates/update_lines.h"

#include <nlohmann/json.hpp>

namespace qx {
namespace {

// A JSON number without fraction, exponent or sign that is greater than 0.
bool positive_whole(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
  return false;
}

}  // namespace

UpdateLineEffect read_update_line(std::string_view line) {
  UpdateLineEffect effect;
  // With exceptions off, malformed text comes back as a discarded value and gives an empty effect.
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return effect;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto is_true = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
  };
  effect.detail = text("detail");
  if (is_true("restart")) {
    effect.restart = true;
    return effect;
  }
  const auto stage = text("stage");
  if (!stage) return effect;
  const auto total = value.find("total");
  if (total != value.end() && positive_whole(*total)) {
    const auto bytes = value.find("bytes");
    // Only the total is checked; bytes is shown as it came, so a missing one gives "Downloading ·
    // null / 5242880 bytes".
    const std::string bytes_text = bytes == value.end() ? "null" : bytes->dump();
    effect.status = *stage + " \u00B7 " + bytes_text + " / " + total->dump() + " bytes";
  } else {
    effect.status = *stage;
  }
  const bool ready = stage->find("ready") != std::string::npos;
  // A stage naming both ready and available counts as ready. Without a true notify, neither word
  // changes the title.
  if (is_true("notify") && (ready || stage->find("available") != std::string::npos)) {
    effect.notify_kind = ready ? "download" : "update";
    effect.title = ready ? kUpdatesReadyTitle : kUpdatesAvailableTitle;
  } else if (*stage == "You are up to date") {
    effect.title = kUpdatesTitle;
  }
  return effect;
}

}  // namespace qx
