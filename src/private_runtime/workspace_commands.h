// Commands of the welcome page on the private runtime.
#pragma once

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/standard/application.h"
#include "src/standard/command_args.h"

namespace qx {

inline constexpr char kWorkspaceBusy[] = "Workspace is busy.";

// Asks a running or starting workspace to stop.
Result<nlohmann::json> cancel_local_workspace(Application& app, const std::string& window,
                                              const CommandArgs& args);
// The last progress record of the workspace start (null before any start).
Result<nlohmann::json> local_workspace_progress(Application& app, const std::string& window,
                                                const CommandArgs& args);
// Runs the retained-storage clean-up on a blocking task.
Result<nlohmann::json> remove_unused_runtime(Application& app, const std::string& window,
                                             const CommandArgs& args);

}  // namespace qx
