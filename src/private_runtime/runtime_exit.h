// Stopping, quitting and reopening. A running helper is never killed: it is asked to stop
// with the line "stop" and the end of its standard input, and its relay does the rest.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/private_runtime/runtime_state.h"
#include "src/private_runtime/workspace_relay.h"

namespace qx {

inline constexpr char kInvalidLocalWorkspace[] = "Invalid local workspace.";
inline constexpr char kCouldNotReopen[] = "Could not reopen the offline workspace.";
inline constexpr char kCannotCheckRetained[] = "Cannot check retained workspaces.";
inline constexpr char kCouldNotVerifyStorage[] = "Could not verify installed storage.";
inline constexpr char kStorageRetained[] =
    "Storage retained. A workspace, partial download or unverified component needs review.";

// The status a running helper shows from the moment it is asked to stop.
nlohmann::json stopping_status();

// Asks a running helper to stop ("stop" line, then end of input); the caller holds the lock.
void stop_private_workspace(RuntimeState& state);

// Takes the lock (nothing happens when it is damaged) and asks the workspace to stop.
void stop_active_workspace(Runtime& runtime);

// Stops the running workspace, refuses new starts and ends the program with `exit` (code 0):
// at once when nothing runs, otherwise once the helper has ended (its relay ends it).
void stop_workspace_and_exit(Runtime& runtime, const std::function<void(int)>& exit);

// Stops that registered workspace while it is still being prepared; true when it asked.
bool cancel_workspace_preparation(Runtime& runtime, std::string_view workspace);

// Sends `navigate` to the ready registered workspace: its waiting entry address once, then
// its /registered (or, for settings, /registered/storage) page. False when that workspace is
// not running and ready.
Result<bool> reopen_offline_workspace(Runtime& runtime, std::string_view workspace,
                                      const std::function<bool(const std::string&)>& navigate,
                                      OpenIntent intent);

// Has the helper remove runtime storage that no workspace needs any more.
Status clean_retained_storage();
Status clean_retained_storage(const std::filesystem::path& root);

}  // namespace qx
