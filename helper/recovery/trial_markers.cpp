/*
 * Decides from two small marker files and the state of `Workspaces` whether a trial may be opened
 * or a backup restored. Opening reuses the recorded identifier, or records a fresh one when
 * nothing is retained. A restore demands an empty `Workspaces` and, if a trial is recorded,
 * markers that agree with the backup.
 */
#include "helper/recovery/trial_markers.h"

#include "common/random_id.h"
#include "helper/runtime_paths.h"
#include "helper/workspace/workspace_files.h"

namespace qx::helper {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMarkerLimit = 4096;

}  // namespace

Result<std::optional<std::string>> read_marker(const fs::path& file) {
  // A missing `Configuration` folder holds no marker either.
  auto there = workspace_entry_exists(file);
  if (!there) return std::move(there).take_error();
  if (!*there) return std::optional<std::string>();
  return read_workspace_file(file, kMarkerLimit);
}

// Members are initialised in declaration order, so `configuration` is ready before the two marker
// paths are built from it.
TrialPaths::TrialPaths(const fs::path& root)
    : configuration(root / "Configuration"),
      provisional(configuration / "provisional-workspace"),
      removed(configuration / "removed-trial"),
      workspaces(root / "Workspaces"),
      recovery(root / "Recovery") {}

bool is_workspace_id(const std::string& text) {
  // Length and alphabet are both checked, so capitals, dashes or a trailing newline are refused.
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Result<bool> folder_is_empty(const fs::path& folder) {
  auto there = workspace_entry_exists(folder);
  if (!there) return std::move(there).take_error();
  if (!*there) return true;
  auto entries = workspace_entries(folder);
  if (!entries) return std::move(entries).take_error();
  return entries->empty();
}

Status PrepareTrialMarkers(const TrialPaths& paths) {
  if (auto folder = PrivateFolder(paths.configuration); !folder) return folder;
  for (const auto& path : {paths.provisional, paths.removed, paths.workspaces})
    if (auto g = Guard(path); !g) return g;
  return success();
}

Result<std::string> OpenTrialIdentifier(const TrialPaths& paths) {
  auto gone = workspace_entry_exists(paths.removed);
  if (!gone) return std::move(gone).take_error();
  // The marker's presence alone blocks opening; its text is not read here.
  if (*gone) return fail(kTrialRemoved);
  auto text = read_marker(paths.provisional);
  if (!text) return std::move(text).take_error();
  if (!*text) {
    auto empty = folder_is_empty(paths.workspaces);
    if (!empty) return std::move(empty).take_error();
    // Entries without a marker may be a school, so no new identifier is started beside them.
    if (!*empty) return fail(kRetainedSchool);
    auto guid = random_guid_hex();
    if (!guid) return std::move(guid).take_error();
    if (auto written = Atomic(paths.provisional, *guid); !written)
      return std::move(written).take_error();
    *text = *guid;
  }
  if (!is_workspace_id(**text)) return fail(kInvalidWorkspaceId);
  return **text;
}

Status CheckRestorePlacement(const TrialPaths& paths, const std::string& id) {
  auto provisional = read_marker(paths.provisional);
  if (!provisional) return std::move(provisional).take_error();
  if (*provisional) {
    auto removed = read_marker(paths.removed);
    if (!removed) return std::move(removed).take_error();
    // With a trial recorded, both markers must equal `id`: provisional A with removed A accepts
    // only a backup of A, and a missing removed marker refuses even A.
    if (!*removed || **provisional != id || **removed != id) return fail(kRestorePlacement);
  }
  auto empty = folder_is_empty(paths.workspaces);
  if (!empty) return std::move(empty).take_error();
  if (!*empty) return fail(kRestorePlacement);
  return success();
}

}  // namespace qx::helper
