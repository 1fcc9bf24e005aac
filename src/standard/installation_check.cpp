#include "src/standard/installation_check.h"

#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <memory>
#include <optional>

#include "platform/async_runtime.h"
#include "src/private_runtime/helper_process.h"
#include "src/private_runtime/helper_staging.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/standard/application.h"
#include "src/standard/welcome_guard.h"

namespace qx {
namespace {

// Reads the helper's standard output to its end; false when it cannot be read.
bool read_all(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

asio::awaitable<Result<nlohmann::json>> guarded_check(Application& app, const std::string& window,
                                                      std::string verb) {
  if (auto guard = require_welcome_window(app, window); !guard)
    co_return std::move(guard).take_error();
  co_return co_await run_installation_check(std::move(verb));
}

using Outcome = std::optional<Result<nlohmann::json>>;

// Runs the review on the blocking pool and completes the awaiting handler on its executor;
// an abnormal end of the task completes it with nothing.
struct BlockingReview {
  template <class Handler>
  void operator()(Handler handler, std::string verb) const {
    auto shared = std::make_shared<Handler>(std::move(handler));
    platform::spawn_blocking([shared, verb = std::move(verb)] {
      Outcome result;
      try {
        result.emplace(review_installation(verb));
      } catch (...) {
        // The check was interrupted.
      }
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor,
                 [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    });
  }
};

}  // namespace

Result<nlohmann::json> review_installation(const std::string& verb,
                                           const std::filesystem::path& root) {
  auto helper = install_runtime_helper(root);
  if (!helper) return std::move(helper).take_error();
  auto process = spawn_helper(*helper, {{verb}, {}, true});
  if (!process) return fail(kCouldNotInspect);
  // Its input is empty: nothing is ever written to it.
  process->input.reset();
  std::string output;
  const bool collected = read_all(process->output.get(), output);
  process->output.reset();
  const auto code = wait_for_helper(process->pid);
  if (!collected || !code) return fail(kCouldNotInspect);
  if (*code != 0) return fail(kReviewNeedsAdministrator);
  auto value = nlohmann::json::parse(output, nullptr, false);
  if (value.is_discarded()) return fail(kReviewInterrupted);
  return value;
}

Result<nlohmann::json> review_installation(const std::string& verb) {
  auto root = runtime_root_dir();
  if (!root) return std::move(root).take_error();
  return review_installation(verb, *root);
}

asio::awaitable<Result<nlohmann::json>> run_installation_check(std::string verb) {
  // The initiation is a plain object with its argument passed alongside: a capturing lambda
  // inside a co_await expression is destroyed twice by this compiler.
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      BlockingReview{}, asio::use_awaitable, std::move(verb));
  if (!outcome) co_return fail(kCheckInterrupted);
  co_return std::move(*outcome);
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
