// The desktop side of the preferences: reading `preferences.json` (never cached, never
// written here) and opening the helper's settings dialog, at most one at a time.
#pragma once

#include <filesystem>
#include <optional>

#include "common/desktop_preferences.h"
#include "src/application/application.h"

namespace qx {

// The folder `Desktop` under the runtime root, which holds the file; none without a root.
std::optional<std::filesystem::path> preferences_folder();

// The file's record, or the defaults (tray off, notifications on) when it cannot be used.
Options read_desktop_preferences();

// Main thread; needs `Tools`. Starts the dialog thread unless a dialog is open.
void open_preferences_dialog(Application& app);

// The dialog thread's body: runs `desktop-settings <folder> <pid>` and waits; then the next
// request may open a dialog again.
void run_desktop_settings_helper(Application& app);

}  // namespace qx
