// Mode `clean`: removes the installed component slots and the downloaded and staged archives
// that the stored catalogs name, once no workspace, backup or unfinished work needs them.
// All or nothing: every check runs before anything is deleted, and a refusal deletes nothing.
// A slot is renamed to `removing-<guid>` before its files go, so a removal cut short (a crash,
// a kill, a failed delete) is recognised and finished by the next clean-up instead of looking
// like a changed component that blocks every later one. In the same way the extraction folders
// of killed or refused preparations and the folders of killed restores are recognised as
// leftovers and removed with the rest; the workspace lock this run holds shows that no live
// helper is filling them.
#pragma once

#include "common/result.h"
#include "helper/distribution/distribution.h"

namespace qx::helper {

inline constexpr char kRetainedWorkspace[] =
    "A retained or incomplete school workspace needs its runtime. Keep the application data or "
    "complete recovery first.";
inline constexpr char kUnverifiedRetained[] = "Unverified runtime components have been retained.";
inline constexpr char kUnrecognisedHistory[] = "Unrecognised component history.";
inline constexpr char kChangedComponent[] = "A changed component has been preserved.";
inline constexpr char kChangedDownload[] = "A changed download has been preserved.";
inline constexpr char kUnrecognisedRuntimeFiles[] = "Unrecognised runtime files were preserved.";
inline constexpr char kIncompleteDownload[] = "An incomplete download has been retained.";
inline constexpr char kChangedStagedDownload[] = "A changed staged download was preserved.";
inline constexpr char kRemovingPrefix[] = "removing-";

// Holds `download.lock` in the channel's update folder while `RemoveUnused` runs; the caller
// holds the workspace lock.
Status CleanUnderUpdateLock(Distribution& distribution);

// The checks, then the removal; called with the download lock held.
Status RemoveUnused(Distribution& distribution);

}  // namespace qx::helper
