#include "src/standard/installation_check.h"

#include <unistd.h>

#include <functional>

#include "common/helper_protocol.h"
#include "platform/await_blocking.h"
#include "src/application/application.h"
#include "src/application/welcome_guard.h"
#include "src/private_runtime/helper_await.h"
#include "src/private_runtime/helper_staging.h"
#include "src/private_runtime/runtime_queries.h"

namespace qx {
namespace {

asio::awaitable<Result<nlohmann::json>> guarded_check(Application& app, const std::string& window,
                                                      std::string verb) {
  if (auto guard = require_welcome_window(app, window); !guard)
    co_return std::move(guard).take_error();
  co_return co_await run_installation_check(std::move(verb));
}

}  // namespace

std::chrono::milliseconds installation_check_limit(const std::string& verb) {
  // The kit's save dialog waits for a person; the review itself only reads.
  return verb == "legacy-tools" ? std::chrono::hours(1) : std::chrono::minutes(5);
}

asio::awaitable<Result<nlohmann::json>> review_installation(std::string verb,
                                                            std::filesystem::path root,
                                                            std::chrono::milliseconds limit) {
  // Staging and verifying the helper is file-system work, for the blocking pool; a task that
  // could not deliver its result is an interrupted check. Built before the await: a temporary
  // inside a co_await expression is destroyed twice by this compiler.
  std::function<Result<VerifiedHelper>()> stage = [root] { return install_runtime_helper(root); };
  auto helper = co_await platform::await_blocking(std::move(stage));
  if (!helper) co_return fail(kCheckInterrupted);
  if (!*helper) co_return std::move(*helper).take_error();
  // The kit's save dialog ends with this desktop, which the helper learns from its process id.
  HelperLaunch launch{{verb}, {{protocol::kDesktopPidVariable, std::to_string(::getpid())}}, true};
  HelperWatch watch;
  watch.limit = limit;
  const HelperEnd end = co_await await_helper_run(**helper, std::move(launch), std::move(watch));
  if (!end.started || end.timed_out || !end.output_collected || !end.code)
    co_return fail(kCouldNotInspect);
  if (*end.code != 0) co_return fail(kReviewNeedsAdministrator);
  auto value = nlohmann::json::parse(end.output, nullptr, false);
  if (value.is_discarded()) co_return fail(kReviewInterrupted);
  co_return value;
}

asio::awaitable<Result<nlohmann::json>> run_installation_check(std::string verb) {
  auto root = runtime_root_dir();
  if (!root) co_return std::move(root).take_error();
  const auto limit = installation_check_limit(verb);
  co_return co_await review_installation(std::move(verb), std::move(*root), limit);
}

asio::awaitable<Result<nlohmann::json>> legacy_review(Application& app, std::string window,
                                                      CommandArgs) {
  co_return co_await guarded_check(app, window, "legacy-review");
}

asio::awaitable<Result<nlohmann::json>> save_legacy_review_tools(Application& app,
                                                                 std::string window, CommandArgs) {
  co_return co_await guarded_check(app, window, "legacy-tools");
}

}  // namespace qx
