// Start-up: the single-instance gate, the two command-line flags and their exit codes, the
// state objects, the configuration built on its own thread, then the event loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "src/application/application.h"
#include "src/application/command_line.h"

namespace qx {

inline constexpr char kInstanceGateName[] = "Local\\QuillmarBytes.School.OnlineDesktop";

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
