// The output relay: one thread per started helper reads its output lines and turns each into
// its effect (the progress the page polls, progress events of a registered workspace, the
// ready address, lease receipts, notices, a removed workspace); at the end of the output it
// reaps the helper, writes the final status, returns the runtime to idle and tells the page,
// and when the program is quitting, ends it. Nothing that can throw runs under the lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "src/private_runtime/workspace_links.h"

namespace qx {

// Why a workspace is opened; acted on when its ready address arrives.
enum class OpenIntent : std::uint8_t { kOpen = 0, kSetup = 1, kSettings = 2 };

inline constexpr char kRuntimeStoppedDetail[] =
    "The local runtime stopped. Reopen the workspace to recover.";
inline constexpr char kStoppedBeforeReady[] =
    "The offline workspace stopped before it was ready. Try opening it again.";

struct WorkspaceRelay {
  pid_t helper_process = -1;
  UniqueFd helper_output;
  std::optional<std::string> workspace_id;
  std::uint64_t generation = 0;
  bool is_personal = false;
  OpenIntent intent = OpenIntent::kOpen;
};

// Runs until the helper has ended and its end has been handled.
void relay_workspace_output(WorkspaceRelay relay, const WorkspaceLinks& links);

}  // namespace qx
