// Guarded storage operations under the runtime root: a folder move that never replaces
// anything (renameat2 with RENAME_NOREPLACE) and retries a busy source, a tree removal that
// refuses links before deleting anything, and the free-space rule with its 64 MiB reserve.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.h"
#include "helper/stop_watcher.h"

namespace qx::helper {

inline constexpr char kInsufficientSpace[] = "Insufficient disk space for verified maintenance.";
inline constexpr char kLinkedTree[] = "Linked files require manual recovery.";
inline constexpr std::int64_t kSpaceReserve = 67108864;

Status MoveOwnedDirectory(const std::filesystem::path& source,
                          const std::filesystem::path& destination, StopSignal& stop);
Status RemoveOwnedTree(const std::filesystem::path& folder);
// Every folder (the given one first, breadth-first) and file below `folder`; a link anywhere,
// or a folder replaced while listing, answers kLinkedTree; a folder that cannot be listed
// answers the system's reason. Holds a few descriptors whatever the shape of the tree.
struct OwnedTree {
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> files;
};
Result<OwnedTree> ListOwnedTree(const std::filesystem::path& folder);
Status RequireSpace(std::int64_t free_bytes, std::int64_t required);
Result<std::int64_t> FreeBytes(const std::filesystem::path& path);

}  // namespace qx::helper
