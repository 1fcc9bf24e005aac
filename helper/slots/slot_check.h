// Verification of an installed component slot: exactly the files of the signed inventory,
// each with its size and SHA-256, nothing linked, every opened folder and file confirmed to
// be where it was expected. Sizes are checked while listing (cheap, early exit); digests
// are computed afterwards in parallel, largest file first.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "helper/distribution/catalog.h"
#include "helper/stop_watcher.h"

namespace qx::helper {

inline constexpr char kCannotOpenSlot[] = "Could not open the runtime directory for verification.";
inline constexpr char kSlotLinked[] = "A runtime directory is linked.";
inline constexpr char kResolvedElsewhere[] =
    "A runtime path resolved outside its verified location.";

// The open descriptor must resolve to exactly `expected` (compared with case).
Status CheckOpenedPath(int fd, const std::filesystem::path& expected);

// Whether the slot holds exactly the component's files. Links and unopenable folders are
// failures with their sentence, not merely "not valid".
Result<bool> ValidSlot(const std::filesystem::path& slot, const Package& component,
                       const StopSignal& stop);

// How many files are hashed at once: at most kMaxHashingThreads, fewer when this process may
// run on fewer processors.
inline constexpr unsigned kMaxHashingThreads = 4;
unsigned hashing_threads();

}  // namespace qx::helper
