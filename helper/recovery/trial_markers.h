// The one local trial school of an installation and its markers under the runtime root:
// `Configuration/provisional-workspace` names it, `Configuration/removed-trial` names a trial
// removed after a verified backup, `Workspaces/<id>` holds it. These checks decide whether a
// trial may be opened, and where a backup may be restored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace qx::helper {

inline constexpr char kTrialRemoved[] =
    "This trial was removed. Restore its encrypted backup to reopen the school.";
inline constexpr char kRetainedSchool[] = "A retained school needs recovery.";
inline constexpr char kInvalidWorkspaceId[] = "Invalid workspace identifier.";
inline constexpr char kRestorePlacement[] =
    "Restore into an empty installation or the matching removed school. Existing schools are "
    "preserved.";

struct TrialPaths {
  explicit TrialPaths(const std::filesystem::path& root);
  std::filesystem::path configuration, provisional, removed, workspaces, recovery;
};

bool is_workspace_id(const std::string& text);

// Creates `Configuration` (private) and refuses links at the markers and `Workspaces`.
Status PrepareTrialMarkers(const TrialPaths& paths);

// The identifier of the trial to open; writes a new one on the first opening.
Result<std::string> OpenTrialIdentifier(const TrialPaths& paths);

// Whether a backup of `id` may be restored here: into no trial at all, or into the removed
// trial of the same identifier; `Workspaces` must be absent or empty either way.
Status CheckRestorePlacement(const TrialPaths& paths, const std::string& id);

// A marker's whole text, or nothing when it (or its folder) does not exist.
Result<std::optional<std::string>> read_marker(const std::filesystem::path& file);

// Whether the folder is absent or holds no entry.
Result<bool> folder_is_empty(const std::filesystem::path& folder);

}  // namespace qx::helper
