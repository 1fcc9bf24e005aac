// The runtime helper's entry: reads the command line, checks it, dispatches to the desktop
// tools, the review verbs, the update centre or a workspace mode, and turns every outcome
// into one exit code and, on failure, one error line.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "helper/helper_output.h"
#include "helper/legacy/legacy_kit.h"
#include "helper/legacy/legacy_machine.h"
#include "helper/recovery/recovery_ui.h"
#include "helper/stop_watcher.h"
#include "platform/folder_dialog.h"

namespace qx::helper {

inline constexpr char kNotInThisBuild[] = "This runtime operation is not available in this build.";
inline constexpr char kBundleFolderDescription[] =
    "Choose the Quillmar School offline bundle folder containing the signed manifest.";

// Asks the user for a folder: the chosen one, nothing when cancelled, or the sentence.
using FolderDialog =
    std::function<Result<std::optional<std::string>>(const platform::FolderDialogRequest&)>;

// What the Updates window needs to run its own operations.
struct UpdateWindowRequest {
  std::filesystem::path root;
  std::string source, channel, pin;
  std::filesystem::path preferences;
};

struct ProgramServices {
  int input_fd = 0;
  HelperOutput* output = nullptr;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  // The machine policy on offline school data: success permits; otherwise the sentence.
  std::function<Status()> offline_data_policy;
  // Whether the helper may put the processes it starts into a namespace of their own.
  bool allow_namespace = true;
  // Where `legacy-review` looks for the predecessor, and the dialog `legacy-tools` shows.
  LegacyMachine legacy_machine;
  SaveDialog save_dialog;
  // Where the source `pick-assisted` asks for the offline bundle folder.
  FolderDialog folder_dialog;
  // What the recovery backups and the restore ask of the user.
  RecoveryUi recovery_ui;
  // Whether the connection is unmetered (an automatic check downloads only then).
  std::function<bool()> unmetered;
  // Shows the Updates window until it closes; its exit code.
  std::function<int(const UpdateWindowRequest&)> update_window;
};

// The failure boundary of a mode: its error line, then exit code 1.
int failed(ProgramServices& services, const std::string& detail);

// Every failure, also one that leaves a step by an exception (a thread that cannot start),
// ends in the error line and exit code 1.
int run_program(const std::vector<std::string>& args, ProgramServices& services);

}  // namespace qx::helper
