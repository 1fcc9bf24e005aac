// Start-up: the single-instance gate, the two command-line flags and their exit codes, the
// state objects, the configuration built on its own thread, then the event loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "src/application/application.h"

namespace qx {

inline constexpr char kCleanUnusedRuntime[] = "--clean-unused-runtime";
inline constexpr char kUninstallOnlineProfile[] = "--uninstall-online-profile";
inline constexpr char kInstanceGateName[] = "Local\\QuillmarBytes.School.OnlineDesktop";

enum ExitCode : int {
  kExitOk = 0,
  kExitFlagRefused = 2,  // also: a profile removal or session end that cannot complete
  kExitCleanUpFailed = 3,
  kExitStartFailed = 101,
};

// True when some argument equals `flag` exactly (case, no value, no prefix or suffix).
bool has_flag(const std::vector<std::string>& args, std::string_view flag);

// Takes the gate; a second instance has brought the running window forward when it returns false.
bool claim_single_instance();

struct StartupOptions {
  // Runs once the application is built, just before the event loop (tests, benchmark).
  std::function<void(Application&)> before_loop;
};

// The whole start-up; returns the process's exit code.
int run(std::vector<std::string> args, const StartupOptions& options = {});

}  // namespace qx
