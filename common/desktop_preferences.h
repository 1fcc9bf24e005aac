// The desktop preferences record and its file `preferences.json`, as both programs read it:
// the desktop at each close request and notification, the helper's settings dialog when it
// opens. One strict reader: an object with "tray" and "notifications" each exactly once as
// booleans (other keys skipped), or an array of exactly two booleans [tray, notifications];
// JSON whitespace around it and nothing else (no byte order mark). A refused file counts as
// absent. The writer gives the one compact form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

inline constexpr char kPreferencesFileName[] = "preferences.json";
// Larger files are refused unread: the record is a few bytes.
inline constexpr std::size_t kPreferencesLimit = 64 * 1024;

struct Options {
  bool tray = false;
  bool notifications = true;
  bool operator==(const Options&) const = default;
};

std::optional<Options> deserialize_options(std::string_view text);

// {"tray":…,"notifications":…} without whitespace or line end.
std::string serialize_options(const Options& options);

// Reads `<folder>/preferences.json` without following a link at the file or any folder on
// its path; empty when the file is absent, unreadable, linked or refused.
std::optional<Options> read_preferences_file(const std::filesystem::path& folder);

}  // namespace qx
