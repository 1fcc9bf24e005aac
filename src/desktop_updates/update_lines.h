// What one line of the helper's update output means for the Updates submenu: a detail to
// remember, a restart request, a status text, a notification and a new submenu title.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx {

inline constexpr char kUpdatesTitle[] = "Updates";
inline constexpr char kUpdatesReadyTitle[] = "Updates \u00B7 Ready";
inline constexpr char kUpdatesAvailableTitle[] = "Updates \u00B7 Available";

struct UpdateLineEffect {
  std::optional<std::string> detail;
  bool restart = false;
  std::optional<std::string> status;
  std::optional<std::string> notify_kind;  // "download" or "update"
  std::optional<std::string> title;
};

// A line that is not a JSON object has no effect; values of another type count as absent.
UpdateLineEffect read_update_line(std::string_view line);

}  // namespace qx
