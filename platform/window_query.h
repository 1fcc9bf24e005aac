// Looks at top-level windows of any process on the display, the way a user (or the window
// system) sees them. Used to check window behaviour from outside the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qx::platform {

struct WindowFacts {
  std::uint64_t id = 0;
  int width = 0, height = 0;          // inner size
  int x = 0, y = 0;                   // relative to the root window
  bool viewable = false;              // mapped and all ancestors mapped
  bool focused = false;               // holds the input focus (or a child of it does)
  bool urgent = false;                // asks for the user's attention (WM_HINTS urgency)
  int min_width = 0, min_height = 0;  // from the size hints given to the window manager
  std::vector<int> icon_sizes;        // widths of the icon images the window offers
};

std::optional<WindowFacts> find_window(std::string_view title);
// Unmaps the window, as hiding it to a tray would.
bool hide_window(std::uint64_t id);
int count_windows_titled(std::string_view title);
// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
bool request_close(std::uint64_t id);

}  // namespace qx::platform
