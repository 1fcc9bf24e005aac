// Mode restore and coordinated maintenance. A restore lets the user choose a recovery
// backup and enter its passphrase, checks whose school it holds and where it may go, builds
// the school in a private folder under `Recovery` and moves it into place as the trial.
// Coordinated maintenance opens the retained trial with a candidate runtime, which migrates
// it after a maintenance backup and proves it ready, before that runtime is applied.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "helper/recovery/trial_markers.h"
#include "helper/workspace/workspace_run.h"

namespace qx::helper {

inline constexpr char kRestoreTitle[] = "Restore a Quillmar School backup";
inline constexpr char kRestoreFilterLabel[] = "School recovery backup (*.qxbackup)";
inline constexpr char kRestoreCaption[] = "Enter the passphrase for the selected recovery file";
inline constexpr char kUnrecognisedSchool[] = "An unrecognised school requires recovery.";
inline constexpr char kAdditionalSchools[] =
    "Additional retained schools require individual maintenance.";
inline constexpr char kIncompleteSchool[] = "An incomplete school was preserved.";

// True when the backup was restored into `Workspaces/<id>` and named the trial; false when
// the user closed the file or passphrase dialog (nothing changed). `run` gives the prepared
// components, the output, the stop signal and the dialogs.
Result<bool> RestoreTrial(const TrialPaths& paths, WorkspaceRun run);

// Opens the retained trial (if any) with the candidate runtime; `backup_backend` is the slot
// of the backend installed before the update. `context` gives the output, stop and dialogs.
Status VerifyCandidate(const std::filesystem::path& root, const SlotMap& slots,
                       const std::string& major, const Catalog& candidate,
                       const std::filesystem::path& backup_backend, const WorkspaceRun& context);

}  // namespace qx::helper
