#include "src/desktop_updates/update_runner.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <memory>
#include <optional>

#include "common/helper_protocol.h"
#include "common/utf8.h"
#include "platform/async_runtime.h"
#include "platform/await_blocking.h"
#include "src/desktop_updates/update_lines.h"
#include "src/private_runtime/helper_await.h"

namespace qx {
namespace {

bool failed(const UpdateSink& sink, const std::string& text) {
  sink.set_status(text);
  return false;
}

// The helper's output as lines, as its pieces come; the last line may lack its end.
class LineBuffer {
 public:
  void add(std::string_view piece) { buffer_.append(piece); }
  std::optional<std::string> next() {
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  std::optional<std::string> rest() {
    if (buffer_.empty()) return std::nullopt;
    return std::exchange(buffer_, {});
  }

 private:
  std::string buffer_;
};

// What the lines so far did to the submenu.
struct Mirror {
  explicit Mirror(UpdateSink s) : sink(std::move(s)) {}
  void line(const std::string& text) {
    // A line that is not UTF-8 ends what the submenu shows, but a later restart request is
    // still obeyed: the helper waits for this desktop to close before it installs.
    if (!is_utf8(text)) reading = false;
    const UpdateLineEffect effect = read_update_line(text);
    if (reading && effect.detail) detail = effect.detail;
    if (effect.restart) {
      sink.restart();
      return;
    }
    if (!reading) return;
    if (effect.status) sink.set_status(*effect.status);
    if (effect.notify_kind) sink.notify(*effect.notify_kind);
    if (effect.title) sink.set_title(*effect.title);
  }

  UpdateSink sink;
  LineBuffer lines;
  std::optional<std::string> detail;
  bool reading = true;
};

}  // namespace

asio::awaitable<bool> await_update_helper(UpdateHelperSource source, std::string operation,
                                          UpdateSink sink, std::chrono::milliseconds limit) {
  // A pre-release desktop does not take updates from the stable channel.
  if (source.version.find('-') != std::string::npos) co_return failed(sink, kChannelDiffers);
  auto root = source.root();
  if (!root) co_return failed(sink, root.error());
  // Staging is file-system work, for the blocking pool. Built before the await: a temporary
  // inside a co_await expression is destroyed twice by this compiler.
  std::function<Result<VerifiedHelper>()> stage = [stage = source.stage, root = *root] {
    return stage(root);
  };
  auto helper = co_await platform::await_blocking(std::move(stage));
  if (!helper) co_return false;  // interrupted: nothing to show
  if (!*helper) co_return failed(sink, helper->error());
  HelperLaunch launch;
  launch.args =
      protocol::full_form_arguments({root->string(), "stable", source.pin, source.feed,
                                     std::string(protocol::kUpdateModePrefix) + operation});
  launch.env = {{protocol::kDesktopVersionVariable, source.version},
                {protocol::kDesktopPidVariable, std::to_string(::getpid())}};

  auto mirror = std::make_shared<Mirror>(sink);
  HelperWatch watch;
  watch.limit = limit;
  // Its standard input stays open for the whole run, as with every update operation.
  watch.keep_input = true;
  watch.on_output = [mirror](std::string_view piece) {
    mirror->lines.add(piece);
    while (auto line = mirror->lines.next()) mirror->line(*line);
  };
  const HelperEnd end = co_await await_helper_run(**helper, std::move(launch), std::move(watch));
  if (!end.started) co_return failed(sink, kCannotOpenUpdates);
  // The last line may lack its end; after a read failure it is not shown.
  if (end.output_collected)
    if (auto rest = mirror->lines.rest()) mirror->line(*rest);
  const bool ok = !end.timed_out && end.code && *end.code == 0;
  if (!ok) failed(sink, mirror->detail.value_or(kUpdateCheckUnavailable));
  co_return ok;
}

bool run_update_helper(const UpdateHelperSource& source, const std::string& operation,
                       const UpdateSink& sink) {
  return asio::co_spawn(platform::task_executor(), await_update_helper(source, operation, sink),
                        asio::use_future)
      .get();
}

}  // namespace qx
