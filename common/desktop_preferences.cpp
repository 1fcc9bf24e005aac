/*
 * Turns the preferences record into text and back, and reads it from its folder. Each failure,
 * from opening the folder to a wrong value type, ends in the same empty result, so callers cannot
 * tell the causes apart.
 */
#include "common/desktop_preferences.h"

#include "common/safe_files.h"
#include "common/strict_json.h"

namespace qx {

std::optional<Options> deserialize_options(std::string_view text) {
  // Repeated keys, a byte order mark and anything after the value are refused here.
  auto parsed = parse_strict_json(text, kPreferencesLimit, "The desktop preferences");
  if (!parsed) return std::nullopt;
  const auto& value = *parsed;
  if (value.is_array()) {
    // The order is tray, then notifications: [true,false] means tray on and notifications off.
    if (value.size() != 2 || !value[0].is_boolean() || !value[1].is_boolean()) return std::nullopt;
    return Options{value[0].get<bool>(), value[1].get<bool>()};
  }
  if (!value.is_object()) return std::nullopt;
  const auto tray = value.find("tray");
  const auto notifications = value.find("notifications");
  if (tray == value.end() || notifications == value.end() || !tray->is_boolean() ||
      !notifications->is_boolean())
    return std::nullopt;
  return Options{tray->get<bool>(), notifications->get<bool>()};
}

std::string serialize_options(const Options& options) {
  return std::string("{\"tray\":") + (options.tray ? "true" : "false") +
         ",\"notifications\":" + (options.notifications ? "true" : "false") + "}";
}

std::optional<Options> read_preferences_file(const std::filesystem::path& folder) {
  auto opened = files::open_absolute_folder(folder, false);
  if (!files::ok(opened)) return std::nullopt;
  // The file is looked up from the folder already opened, not through its full path again.
  auto text = files::read_file(std::get<0>(opened).get(), kPreferencesFileName, kPreferencesLimit);
  if (!files::ok(text)) return std::nullopt;
  return deserialize_options(std::get<0>(text));
}

}  // namespace qx
