/*
 * Carries one mode from the feed check to its exit code. The distribution is created first;
 * `clean` then branches off, `prepare` ends once the slots are ready, and the other modes fill a
 * WorkspaceRun and hand it to Operate. A registered workspace takes its identifier from the
 * request and may take up a staged update, while a trial reads its identifier from the root
 * folder. Failed steps go through ended(), which tells a cancellation from an error.
 */
#include "helper/component_modes.h"

#include "helper/distribution/distribution.h"
#include "helper/recovery/restore.h"
#include "helper/recovery/trial_markers.h"
#include "helper/runtime_paths.h"
#include "helper/slots/prepare.h"
#include "helper/slots/runtime_cleanup.h"
#include "helper/updates/update_engine.h"
#include "helper/workspace/operate.h"
#include "helper/workspace/workspace_files.h"
#include "helper/workspace/workspace_layout.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

// The cancelled text without a set stop signal is written as an ordinary error line. A
// cancellation whose stage line cannot be written returns the failed code.
int ended(ProgramServices& services, const std::string& detail) {
  // Only a step that observed the stop signal ends the run as cancelled.
  if (detail == kCancelled && services.stop->cancelled()) {
    if (!services.output->progress(kCancelledStage)) return protocol::kExitFailed;
    return protocol::kExitCancelled;
  }
  (void)services.output->emit(protocol::ErrorLine{detail});
  return protocol::kExitFailed;
}

int finished(ProgramServices& services, const Status& status) {
  return status ? protocol::kExitCompleted : ended(services, status.error());
}

// The workspace identifier of a registered request: its GUID without hyphens, lower case.
std::string registered_id(const std::string& workspace) {
  // "3F2B8C4E-1A2B-..." becomes "3f2b8c4e1a2b...". The result names the vault folder, so both
  // spellings of a GUID lead to the same workspace.
  std::string id;
  for (char c : workspace)
    if (c != '-') id.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  return id;
}

}  // namespace

// In mode `registered` the request must hold a value, as it is dereferenced without a check.
int run_component_mode(const fs::path& root, const std::string& channel, const std::string& pin,
                       const std::string& source, const std::string& mode,
                       const std::optional<protocol::RegisteredRequest>& request,
                       ProgramServices& services) {
  auto distribution = Distribution::create(root, source, channel, pin, services.stop);
  if (!distribution) return ended(services, distribution.error());
  if (mode == "clean") return finished(services, CleanUnderUpdateLock(*distribution));

  Slots::Hooks hooks;
  hooks.progress = [&services](const std::string& stage, const std::string& component,
                               std::int64_t bytes, std::int64_t total, double speed) {
    return services.output->progress(stage, component, bytes, total, speed);
  };
  hooks.download_notice = [&services] {
    return services.output->emit(protocol::NoticeLine{"download"});
  };
  Slots slots(*distribution, hooks);

  WorkspaceRun run;
  run.root = root;
  run.ui = &services.recovery_ui;
  run.output = services.output;
  run.stop = services.stop.get();
  WarmBackend warm;
  bool warming = false;
  std::optional<SlotMap> applied;
  if (mode == "registered") {
    run.registered = true;
    run.id = registered_id(request->workspace);
    run.vault = root / "Registered" / run.id;
    run.personal = request->passed_on;
    run.unlock_input = request->unlock_input;
    if (auto g = Guard(run.vault); !g) return ended(services, g.error());
    // A staged runtime update is taken up as the workspace opens; one that cannot be applied
    // waits, and the installed runtime serves this opening.
    UpdateEngine updates(*distribution, hooks.progress);
    auto staged = updates.ApplyStagedRuntimeOnOpen();
    // Success with an empty map means that nothing was applied; the slots are then prepared as
    // usual below.
    if (staged && *staged) {
      // The distribution is replaced along with the slots, because the database version and
      // catalog read from it later must belong to the runtime just applied.
      applied = std::move(*staged);
      *distribution = updates.distribution();
    } else if (!staged) {
      // A stop during the update must end the run; it must not pass for a deferred update and go
      // on opening the workspace.
      if (staged.error() == kCancelled && services.stop->cancelled())
        return ended(services, staged.error());
      if (!services.output->progress(kRuntimeDeferredStage)) return protocol::kExitFailed;
    }
    // An existing workspace's backend slot is checked while its database starts.
    if (!applied) {
      auto known = workspace_entry_exists(run.vault / kIdentityFile);
      if (!known) return ended(services, known.error());
      warming = *known;
    }
  }
  Result<SlotMap> prepared = applied ? Result<SlotMap>(std::move(*applied))
                                     : slots.Prepare(false, warming ? &warm : nullptr);
  if (!prepared) return ended(services, prepared.error());
  if (mode == "prepare") {
    if (!services.output->progress("Components ready")) return protocol::kExitFailed;
    return protocol::kExitCompleted;
  }
  if (services.stop->cancelled()) return ended(services, kCancelled);
  if (!services.output->progress("Preparing workspace")) return protocol::kExitFailed;
  run.slots = std::move(*prepared);
  run.major = distribution->PostgresMajor;
  // Points at the catalog reached through distribution, which must therefore not be replaced again
  // before Operate returns.
  run.catalog = &*distribution->Selected;
  run.warm = warming ? &warm : nullptr;
  if (!run.registered) {
    const TrialPaths paths(root);
    if (auto markers = PrepareTrialMarkers(paths); !markers)
      return ended(services, markers.error());
    if (mode == "restore") {
      // Restoring comes before the identifier is opened, so the identifier read below is the one
      // in place after the restore.
      auto restored = RestoreTrial(paths, run);
      if (!restored) return ended(services, restored.error());
      // The user closed the file or passphrase dialog: nothing was changed or written.
      if (!*restored) return protocol::kExitCancelled;
    }
    auto id = OpenTrialIdentifier(paths);
    if (!id) return ended(services, id.error());
    run.id = *id;
    run.vault = paths.workspaces / run.id;
  }
  if (auto folder = PrivateFolder(run.vault); !folder) return ended(services, folder.error());
  // The status is kept until warm has been disposed of, so that happens after a failed Operate as
  // well.
  const Status operated = Operate(run);
  warm.Dispose();
  return finished(services, operated);
}

}  // namespace qx::helper
