// Small guarded file operations inside a workspace folder: reads and removals that refuse a
// link at the path or any of its ancestors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qx::helper {

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> read_workspace_file(const std::filesystem::path& file,
                                                       std::size_t limit);
// Writes a new file (never replacing one) with owner-only access.
Status write_new_file(const std::filesystem::path& file, std::string_view text);
// Removes a file; a missing one is success.
Status remove_workspace_file(const std::filesystem::path& file);
// Whether the entry exists (a link counts), refusing a link on the way to it.
Result<bool> workspace_entry_exists(const std::filesystem::path& path);
// The names inside a folder; a listing that fails, at the start or part-way, is the system's
// reason, never an empty folder.
Result<std::vector<std::string>> workspace_entries(const std::filesystem::path& folder);

}  // namespace qx::helper
