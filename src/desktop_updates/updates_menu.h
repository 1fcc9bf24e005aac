// The "Updates" submenu: "Check for updates…" (Ctrl+Shift+U), the status item and the
// installed version; it is handed to the app menu and tray builder.
#pragma once

#include "common/result.h"
#include "platform/menus.h"
#include "src/standard/application.h"

namespace qx {

inline constexpr char kCheckUpdatesId[] = "desktop-v2-check-updates";

platform::Submenu updates_submenu(const std::string& version);

// Builds the submenu and has the app menu and the tray built around it.
Status build_updates_menu(Application& app);

}  // namespace qx
