/*
 * Restores a school from a backup file the user chooses, and checks the school already present
 * against a candidate catalog. Both fill a WorkspaceRun and hand it to Operate, which does the
 * database work. A restore is built in a new folder under paths.recovery and moved to
 * paths.workspaces only once Operate has succeeded; then the removal marker is cleared and the
 * provisional one written. The check reaches Operate only when the marked school is the single one
 * there and has its identity file and cluster.
 */
#include "helper/recovery/restore.h"

#include <unistd.h>

#include "common/random_id.h"
#include "helper/recovery/abandoned_restores.h"
#include "helper/recovery/backup_file.h"
#include "helper/runtime_paths.h"
#include "helper/slots/storage_ops.h"
#include "helper/workspace/operate.h"
#include "helper/workspace/workspace_files.h"
#include "helper/workspace/workspace_layout.h"

namespace qx::helper {

namespace fs = std::filesystem;

// False means that a dialog was cancelled, which is before anything on disk is changed; true means
// that the school is in place. The run is a copy, so the caller's own stays as it was.
Result<bool> RestoreTrial(const TrialPaths& paths, WorkspaceRun run) {
  auto chosen = run.ui->open_file({kRestoreTitle, kRestoreFilterLabel, "*.qxbackup"});
  if (!chosen) return std::move(chosen).take_error();
  if (!*chosen) return false;
  auto file = FilePath(**chosen);
  if (!file) return std::move(file).take_error();
  if (auto g = Guard(*file); !g) return std::move(g).take_error();
  auto id = read_backup_identifier(*file);
  if (!id) return std::move(id).take_error();
  // Comes before the passphrase is asked for, so the user does not type it for a restore that has
  // no place to go.
  if (auto placed = CheckRestorePlacement(paths, *id); !placed)
    return std::move(placed).take_error();
  auto phrase = run.ui->passphrase(kRestoreCaption, false);
  if (!phrase) return std::move(phrase).take_error();
  if (!*phrase) return false;
  auto input = RecoveryInput(*file, (*phrase)->view());
  if (!input) return std::move(input).take_error();
  phrase->reset();

  // A restore that was killed left its folder behind; it holds no school that its backup
  // file does not hold, and would otherwise stay for ever.
  if (auto swept = RemoveAbandonedRestores(paths.recovery); !swept)
    return std::move(swept).take_error();
  auto guid = random_guid_hex();
  if (!guid) return std::move(guid).take_error();
  const fs::path folder = paths.recovery / *guid;
  if (auto made = PrivateFolder(folder); !made) return std::move(made).take_error();
  run.vault = folder;
  run.id = *id;
  // Points into the local input, which must therefore live until Operate has returned.
  run.recovery = &*input;
  if (auto restored = Operate(run); !restored) {
    // A server that is still running keeps its folder; anything else of a failed restore
    // goes, so that it never blocks the next restore or a clean-up.
    auto running = workspace_entry_exists(folder / kClusterFolder / "postmaster.pid");
    // The folder goes only when the look for the pid file succeeded and found none; if the look
    // itself failed, the folder stays. The error returned is still that of Operate.
    if (running && !*running && RemoveOwnedTree(folder)) ::rmdir(paths.recovery.c_str());
    return std::move(restored).take_error();
  }
  if (auto made = PrivateFolder(paths.workspaces); !made) return std::move(made).take_error();
  if (auto moved = MoveOwnedDirectory(folder, paths.workspaces / *id, *run.stop); !moved)
    return std::move(moved).take_error();
  // At once after the move: a removal marker beside a restored folder would refuse both the
  // trial's opening and any further restore.
  if (auto cleared = remove_workspace_file(paths.removed); !cleared)
    return std::move(cleared).take_error();
  // Names the folder just moved: without this marker VerifyCandidate would refuse the school as
  // unrecognised.
  if (auto named = Atomic(paths.provisional, *id); !named) return std::move(named).take_error();
  ::rmdir(paths.recovery.c_str());  // only when empty
  if (auto n = run.output->emit(protocol::NoticeLine{"recovery"}); !n)
    return std::move(n).take_error();
  return true;
}

Status VerifyCandidate(const fs::path& root, const SlotMap& slots, const std::string& major,
                       const Catalog& candidate, const fs::path& backup_backend,
                       const WorkspaceRun& context) {
  const TrialPaths paths(root);
  if (auto g = Guard(paths.workspaces); !g) return g;
  auto empty = folder_is_empty(paths.workspaces);
  if (!empty) return std::move(empty).take_error();
  if (*empty) return success();
  auto marker = read_marker(paths.provisional);
  if (!marker) return std::move(marker).take_error();
  if (!*marker || !is_workspace_id(**marker)) return fail(kUnrecognisedSchool);
  const std::string id = **marker;
  auto entries = workspace_entries(paths.workspaces);
  if (!entries) return std::move(entries).take_error();
  // An empty folder has returned above, so when no name differs the marked school is the only
  // entry.
  for (const auto& name : *entries)
    if (name != id) return fail(kAdditionalSchools);
  const fs::path vault = paths.workspaces / id;
  for (const fs::path& needed : {vault / kIdentityFile, vault / kClusterFolder / "PG_VERSION"}) {
    auto there = workspace_entry_exists(needed);
    if (!there) return std::move(there).take_error();
    if (!*there) return fail(kIncompleteSchool);
  }
  if (auto p = context.output->progress("Checking the updated school"); !p) return p;
  // A copy keeps the caller's output and stop signal; the fields below are set anew, so no
  // recovery input is carried into the check.
  WorkspaceRun run = context;
  run.root = root;
  run.vault = vault;
  run.id = id;
  run.slots = slots;
  run.major = major;
  run.catalog = &candidate;
  run.registered = false;
  run.recovery = nullptr;
  run.maintenance_backend = backup_backend;
  run.warm = nullptr;
  return Operate(run);
}

}  // namespace qx::helper
