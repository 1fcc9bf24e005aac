// Runs the staged, verified runtime helper in one of its desktop-tool modes and waits for it,
// on the calling thread (never the main thread). The helper is staged and verified again on
// every run; its standard input and output are /dev/null, its exit status is not read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/private_runtime/helper_staging.h"

namespace qx {

// The verified helper under the runtime root, or none when the root or the helper is not
// available.
std::optional<VerifiedHelper> runtime_helper_command();

// Starts the helper with `args` and waits until it ends; failures are ignored.
void run_helper_and_wait(const VerifiedHelper& helper, const std::vector<std::string>& args);

}  // namespace qx
