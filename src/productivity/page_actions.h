// Page actions: short scripts that menu items run in the page of window `main`, only on a
// page of a running local workspace or of the selected school, each wrapped in a guard that
// the page checks again (top frame, same origin), so a script decided for one origin does
// nothing after the page moved on. Every failure is silent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/application/application.h"

namespace qx {

inline constexpr char kSyncOutsideWorkspaceAlert[] =
    "alert('Open and unlock a registered offline workspace to synchronise.')";

// The fixed script of an action name (`sync`, `search`, `refresh`, `dashboard`,
// `local-settings`, `school-settings`); none for any other name.
std::optional<std::string_view> page_action_script(std::string_view action);

// The guarded form: runs `script` only in the top frame of a page of `origin`.
std::string guarded_page_script(std::string_view origin, std::string_view script);

// Main thread. Decides on the URL that window `main` shows now and posts the script.
void run_page_action(Application& app, std::string_view action);

}  // namespace qx
