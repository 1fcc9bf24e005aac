// Extraction of a component archive into a fresh folder with an exact inventory: every ZIP
// entry must be a file of the signed inventory under its exact name, with its signed size,
// no link and no folder entry; every inventory file must be present; every extracted file
// is hashed while it is written and must match its signed size and digest.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "helper/distribution/catalog.h"
#include "helper/stop_watcher.h"

namespace qx::helper {

inline constexpr char kInventoryMismatch[] = "Archive inventory mismatch.";
inline constexpr char kIncompleteArchive[] = "Incomplete component archive.";
inline constexpr char kExtractedTooLong[] = "Archive exceeded signed size.";
inline constexpr char kExtractedMismatch[] = "Extracted file digest mismatch.";

// Extracts `archive` into the existing, empty `folder`.
Status extract_component(const std::filesystem::path& archive, const Package& component,
                         const std::filesystem::path& folder, const StopSignal& stop);

}  // namespace qx::helper
