/*
 * Drives one workspace session in a fixed order: the database is opened, created, started and
 * verified, then the backend is checked, configured and either restored or served. Whatever
 * happens, the cluster is asked to stop before the result is judged. The folder is cleared only if
 * the steps and the stop succeeded and the backend reported its removal.
 */
#include "helper/workspace/operate.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "helper/runtime_paths.h"
#include "helper/slots/storage_ops.h"
#include "helper/workspace/school_backend.h"
#include "helper/workspace/workspace_files.h"
#include "helper/workspace/workspace_layout.h"

namespace qx::helper {

Status Operate(const WorkspaceRun& run) {
  DatabaseCluster cluster(run);
  SchoolBackend backend(run, cluster);
  // The lambda lets a failing step return early while control still reaches the Stop below.
  const Status result = [&]() -> Status {
    for (auto step : {&DatabaseCluster::Open, &DatabaseCluster::Create, &DatabaseCluster::Start,
                      &DatabaseCluster::Verify})
      if (auto done = (cluster.*step)(); !done) return done;
    for (auto step : {&SchoolBackend::Check, &SchoolBackend::Configure,
                      run.recovery ? &SchoolBackend::Restore : &SchoolBackend::Serve})
      if (auto done = (backend.*step)(); !done) return done;
    return success();
  }();
  const Status stopped = cluster.Stop();
  // The failure or cancellation that ended the run is what the user must see; a server
  // that would not stop then ends with the helper's process keeper.
  if (!result) return result;
  if (!stopped) return stopped;
  if (backend.removed()) return ClearWorkspace(run, cluster);
  return success();
}

Status ClearWorkspace(const WorkspaceRun& run, DatabaseCluster& cluster) {
  Identity& record = cluster.identity();
  auto secret = Secret();
  if (!secret) return std::move(secret).take_error();
  auto key = Protect(*secret);
  if (!key) return std::move(key).take_error();
  // The stored backend key is replaced and saved before anything is deleted, so the record no
  // longer holds the old key even if a later check refuses the clearing.
  record.django = std::move(*key);
  if (auto saved = cluster.Save(); !saved) return saved;

  auto running = workspace_entry_exists(cluster.data() / "postmaster.pid");
  if (!running) return std::move(running).take_error();
  if (*running) return fail(kServerStillRunning);

  auto entries = workspace_entries(run.vault);
  if (!entries) return std::move(entries).take_error();
  // One unknown name ends the clearing while all files are still in place.
  for (const auto& name : *entries)
    if (std::find(kClearableEntries.begin(), kClearableEntries.end(), name) ==
        kClearableEntries.end())
      return fail(kUnrecognisedFiles);

  // Three facts must agree before deletion: the parent folder's name fits the kind of workspace,
  // the folder is named after the recorded id, and the record belongs to the current user. A
  // registered workspace must therefore end in Registered/<id>.
  const std::string parent = run.vault.parent_path().filename().string();
  if (parent != (run.registered ? "Registered" : "Workspaces") ||
      run.vault.filename().string() != record.id || record.sid != current_sid())
    return fail(kOwnershipUnknown);

  for (const char* folder : {kClusterFolder, kSocketFolder, kBackendFolder}) {
    auto there = workspace_entry_exists(run.vault / folder);
    if (!there) return std::move(there).take_error();
    if (*there)
      if (auto removed = RemoveOwnedTree(run.vault / folder); !removed) return removed;
  }
  // The identity file goes last, so a failure before it leaves the record that tells whose folder
  // this is.
  for (const char* file : {kPostgresLog, kIdentityFile})
    if (auto removed = remove_workspace_file(run.vault / file); !removed) return removed;
  if (auto g = Guard(run.vault); !g) return g;
  // rmdir removes only an empty folder, so a file that appeared after the listing survives and is
  // reported as an error.
  if (::rmdir(run.vault.c_str()) != 0) return fail(std::strerror(errno) + std::string("."));
  if (run.registered) return run.output->emit(protocol::RemovalLine{});
  return success();
}

}  // namespace qx::helper
