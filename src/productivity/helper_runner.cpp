#include "src/productivity/helper_runner.h"

#include "src/private_runtime/helper_process.h"
#include "src/private_runtime/runtime_queries.h"

namespace qx {

std::optional<VerifiedHelper> runtime_helper_command() {
  auto root = runtime_root_dir();
  if (!root) return std::nullopt;
  auto helper = install_runtime_helper(*root);
  if (!helper) return std::nullopt;
  return std::move(*helper);
}

void run_helper_and_wait(const VerifiedHelper& helper, const std::vector<std::string>& args) {
  // No pipes: the helper's own output would otherwise mix with the desktop's.
  auto process = spawn_helper(helper, {args, {}, false});
  if (!process) return;
  (void)wait_for_helper(process->pid);
}

}  // namespace qx
