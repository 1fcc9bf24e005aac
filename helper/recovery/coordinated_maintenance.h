// What the callers that apply a staged runtime hand to the component preparation for a
// retained trial: the runtime root must suit a database server, then the trial is opened with
// the candidate runtime (VerifyCandidate) and stopped again. Runs on the caller's thread; the
// output, stop signal and dialogs must outlive the returned function. The processes it starts
// need the helper's process keeper (own_children), taken while the helper had one thread.
#pragma once

#include <filesystem>

#include "helper/helper_output.h"
#include "helper/recovery/recovery_ui.h"
#include "helper/slots/prepare.h"
#include "helper/stop_watcher.h"

namespace qx::helper {

CoordinateFn CoordinatedMaintenance(const std::filesystem::path& root, HelperOutput& output,
                                    StopSignal& stop, RecoveryUi& ui);

}  // namespace qx::helper
