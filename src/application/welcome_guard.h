// The caller-window guard every command runs first: only window `main` showing the
// program's own built-in front end may call a command.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "src/application/application.h"

namespace qx {

inline constexpr char kNotFromSettings[] = "Open this action from Desktop settings.";
inline constexpr char kCannotIdentifyWelcome[] = "Cannot identify the welcome window.";
inline constexpr char kNotFromWelcome[] = "Open this action from the desktop welcome screen.";

// The rule itself, on a window label and the address it shows (empty: unreadable).
Status check_welcome_window(const std::string& label, const std::optional<std::string>& address);

// Reads the window's current address on the main thread (from any thread) and checks it.
Status require_welcome_window(Application& app, const std::string& label);

}  // namespace qx
