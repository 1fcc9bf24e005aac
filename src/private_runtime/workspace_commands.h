// The welcome page's commands on the private runtime: start the local trial (new or
// restored), follow and cancel its preparation, reopen the previous version's registered
// workspace, list the private storage and remove unused runtime components.
#pragma once

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/application/application.h"
#include "src/application/command_args.h"
#include "src/private_runtime/runtime_queries.h"

namespace qx {

inline constexpr char kPreviousWorkspaceStopping[] = "The previous workspace is stopping.";
inline constexpr char kSelectSavedAccount[] = "Select your saved school account.";
inline constexpr char kAuthoriseFirst[] = "Sign in online to authorise a workspace first.";
inline constexpr char kNoRegisteredWorkspace[] = "No registered offline workspace is saved.";
inline constexpr char kInvalidOfflineWorkspace[] = "Invalid offline workspace.";
inline constexpr char kVerifySavedSchool[] = "Sign in to verify the saved school.";
inline constexpr char kStorageCheckInterrupted[] = "Storage check interrupted.";

// Starts the local trial school (`assisted`, `restore`); returns once the helper runs.
Result<nlohmann::json> prepare_local_workspace(Application& app, const std::string& window,
                                               const CommandArgs& args);
// Asks a running or starting workspace to stop.
Result<nlohmann::json> cancel_local_workspace(Application& app, const std::string& window,
                                              const CommandArgs& args);
// The last progress record of the workspace start (null before any start).
Result<nlohmann::json> local_workspace_progress(Application& app, const std::string& window,
                                                const CommandArgs& args);
// Starts the registered workspace that the previous desktop version saved.
Result<nlohmann::json> reopen_registered_workspace(Application& app, const std::string& window,
                                                   const CommandArgs& args);
// The private storage on the computer, measured on the blocking pool and awaited without
// holding a task thread.
asio::awaitable<Result<nlohmann::json>> desktop_storage(Application& app, std::string window,
                                                        CommandArgs args);
// The retained-storage clean-up: staging on the blocking pool, then the helper's run awaited
// without holding any thread.
asio::awaitable<Result<nlohmann::json>> remove_unused_runtime(Application& app, std::string window,
                                                              CommandArgs args);

}  // namespace qx
