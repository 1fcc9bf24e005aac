// Finds another process's top-level window by its exact title and brings it forward.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx::platform {

// Restores (maps, de-iconifies) and activates the first top-level window titled exactly
// `title`; false when no such window exists or no display is reachable.
bool activate_window_titled(std::string_view title);

// The lower-case file name of the program that owns the active window, when it can be told.
std::optional<std::string> foreground_program();

}  // namespace qx::platform
