// Finds another process's top-level window by its exact title and brings it forward.
#pragma once

#include <string_view>

namespace qx::platform {

// Restores (maps, de-iconifies) and activates the first top-level window titled exactly
// `title`; false when no such window exists or no display is reachable.
bool activate_window_titled(std::string_view title);

}  // namespace qx::platform
