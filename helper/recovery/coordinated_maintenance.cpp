/*
 * Packs the root and the run's interfaces into a callback that checks the database path before it
 * verifies the candidate; a failed check returns before VerifyCandidate is called.
 */
#include "helper/recovery/coordinated_maintenance.h"

#include "helper/recovery/restore.h"
#include "helper/workspace/database_cluster.h"

namespace qx::helper {

namespace fs = std::filesystem;

CoordinateFn CoordinatedMaintenance(const fs::path& root, HelperOutput& output, StopSignal& stop,
                                    RecoveryUi& ui) {
  // The root is copied into the callback, while output, stop and ui are held by reference.
  return [root, &output, &stop, &ui](const SlotMap& slots, const std::string& major,
                                     const Catalog& /*previous*/, const Catalog& candidate,
                                     const fs::path& previous_backend) -> Status {
    if (auto usable = check_database_path(root); !usable) return usable;
    WorkspaceRun context;
    context.ui = &ui;
    context.output = &output;
    context.stop = &stop;
    return VerifyCandidate(root, slots, major, candidate, previous_backend, context);
  };
}

}  // namespace qx::helper
