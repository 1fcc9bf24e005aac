// Restore folders `Recovery/<guid>` that a killed restore left behind. A restore builds its
// school from the backup file, which it never changes, and moves the finished folder into
// `Workspaces` in one rename; a folder still under `Recovery` therefore never holds the only
// copy of a school. One is abandoned when it holds nothing but what a restore makes there and
// no process works inside it any more; the caller holds the workspace lock, so no live helper
// is restoring into it.
// Thread: the helper's main thread (waits a few seconds at most for a server that is ending).
// Errors: listing or removal failures, one sentence each.
#pragma once

#include <filesystem>
#include <vector>

#include "common/result.h"

namespace qx::helper {

struct RestoreLeftovers {
  std::vector<std::filesystem::path> abandoned;  // safe to remove
  bool kept = false;  // something else is there (in use, unrecognised, linked, foreign)
};

// Sorts the entries of `recovery` (absent: nothing); call with the workspace lock held.
Result<RestoreLeftovers> FindAbandonedRestores(const std::filesystem::path& recovery);

// Removes the abandoned restore folders and, when nothing else is left, `recovery` itself.
Status RemoveAbandonedRestores(const std::filesystem::path& recovery);

}  // namespace qx::helper
