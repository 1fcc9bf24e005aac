// Stopping, quitting and reopening. A running helper is never killed: it is asked to stop
// with the line "stop" and the end of its standard input, and its relay does the rest.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/private_runtime/helper_staging.h"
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

// The clean-up's helper run is bounded: one still running after this long is ended.
inline constexpr std::chrono::milliseconds kCleanUpLimit = std::chrono::minutes(10);

// The clean-up's file-system part (blocking): the helper staged and verified under `root`, or
// nothing when there is no root and so nothing to clean.
Result<std::optional<VerifiedHelper>> prepare_clean_up(const std::filesystem::path& root);

// Has the staged helper remove runtime storage that no workspace needs any more, awaiting its
// end without holding a thread (see helper_await.h).
asio::awaitable<Status> await_clean_up(const VerifiedHelper& helper,
                                       const std::filesystem::path& root,
                                       std::chrono::milliseconds limit = kCleanUpLimit);

// Both steps from a thread outside the task pool, waiting there for the end: the start-up's
// clean-up, on the main thread before anything else of the application exists.
Status clean_retained_storage();

}  // namespace qx
