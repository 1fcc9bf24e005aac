// Opening the Updates window from the welcome page and the reserved routes.
#pragma once

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/standard/application.h"
#include "src/standard/command_args.h"

namespace qx {

// The updates state object; registered only once the Updates submenu has been built.
struct UpdatesMenu {};

inline constexpr char kUpdatesUnavailable[] = "Desktop Updates is unavailable.";

Status open_updates_window(Application& app);

Result<nlohmann::json> open_desktop_updates(Application& app, const std::string& window,
                                            const CommandArgs& args);

}  // namespace qx
