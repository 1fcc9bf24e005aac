// The read-only questions the rest of the desktop asks of the private runtime, and the one
// place where the runtime root folder is derived. A damaged runtime lock counts as busy and
// makes every address and lease test false.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "common/url.h"
#include "src/private_runtime/runtime_state.h"

namespace qx {

inline constexpr char kRuntimeBusy[] =
    "The previous workspace is still running or stopping. Close any open file picker and wait "
    "for it to finish.";
inline constexpr char kNoUserProfile[] = "Windows user profile unavailable.";
inline constexpr char kWorkspaceBusy[] = "Workspace is busy.";

// <local application data>/QuillmarSchool/Desktop2; neither created nor examined here.
Result<std::filesystem::path> runtime_root_dir();

bool is_runtime_busy(Runtime& runtime);
Status ensure_runtime_idle(Runtime& runtime);

// True when the address's origin is the ready workspace's origin (any kind of workspace).
bool is_local_workspace_url(Runtime& runtime, const Url& address);
// The same, and the running helper serves a registered workspace.
bool is_registered_workspace_url(Runtime& runtime, const Url& address);

// A helper runs for this registered workspace and its offline lease has not yet ended.
bool has_valid_workspace_lease(Runtime& runtime, std::string_view workspace);
// The same at a given Unix time in whole seconds; 0 stands for a clock before 1970.
bool has_valid_workspace_lease_at(Runtime& runtime, std::string_view workspace, std::uint64_t now);

// 0: that workspace's helper runs and nothing waits; 1: it is ready and its entry address
// waits to be opened; 2: it is not running (also whenever the runtime is damaged).
std::uint8_t registered_workspace_state(Runtime& runtime, std::string_view workspace);

}  // namespace qx
