// The desktop's two command-line flags and the exit codes the process ends with: start-up
// reads them, and the flows that end the program (profile removal, session end) use them.
#pragma once

namespace qx {

inline constexpr char kCleanUnusedRuntime[] = "--clean-unused-runtime";
inline constexpr char kUninstallOnlineProfile[] = "--uninstall-online-profile";

enum ExitCode : int {
  kExitOk = 0,
  kExitFlagRefused = 2,  // also: a profile removal or session end that cannot complete
  kExitCleanUpFailed = 3,
  kExitStartFailed = 101,
};

}  // namespace qx
