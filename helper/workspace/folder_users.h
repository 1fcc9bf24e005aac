// Whether any process still works inside a folder: a database server (which works in its data
// folder), a school backend or a tool started there (the runner starts every child in its
// workspace folder). Processes of other accounts cannot be inspected and never work in the
// user's private folders; they are not counted.
// Thread: any. Errors: a folder that cannot be resolved, or /proc that cannot be listed.
#pragma once

#include <chrono>
#include <filesystem>

#include "common/result.h"

namespace qx::helper {

// Whether some process has its working folder at `folder` or below it.
Result<bool> FolderInUse(const std::filesystem::path& folder);

// Waits at most `limit` for the last such process to end; true when none is left. A killed
// helper's processes are ended by its process keeper within moments, so a short wait tells a
// server that is going from one that still runs.
Result<bool> AwaitFolderUnused(const std::filesystem::path& folder,
                               std::chrono::milliseconds limit);

}  // namespace qx::helper
