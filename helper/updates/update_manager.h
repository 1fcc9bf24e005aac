// The helper's update operations ("update-" followed by the operation on the command line):
// "auto" and "check", "download", "repair" run one check under `download.lock` and end with
// its result line; "apply" activates a staged runtime; "center" shows the Updates window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "helper/program.h"

namespace qx::helper {

inline constexpr char kRuntimeInstalledStage[] = "Runtime installed";

// The Updates window's view of progress, set while it runs an operation; every progress
// record passes through ShowProgress before it is written.
using ViewProgressFn = std::function<void(const std::string& stage, const std::string& component,
                                          std::int64_t done, std::int64_t total)>;
void SetViewProgress(ViewProgressFn view);
void ShowProgress(const std::string& stage, const std::string& component, std::int64_t done,
                  std::int64_t total);

// The exit code: 0 done, 1 failed (after the error line), 2 cancelled.
int RunUpdates(const std::filesystem::path& root, const std::string& source,
               const std::string& channel, const std::string& pin, const std::string& operation,
               ProgramServices& services);

}  // namespace qx::helper
