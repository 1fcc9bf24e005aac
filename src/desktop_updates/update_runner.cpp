#include "src/desktop_updates/update_runner.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/helper_protocol.h"
#include "common/utf8.h"
#include "src/desktop_updates/update_lines.h"
#include "src/private_runtime/helper_process.h"

namespace qx {
namespace {

constexpr std::size_t kReadBuffer = 8192;

bool failed(const UpdateSink& sink, const std::string& text) {
  sink.set_status(text);
  return false;
}

// Reads lines of a pipe through a buffer of 8,192 bytes; the last line may lack its end.
class PipeLines {
 public:
  explicit PipeLines(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (ended_) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, {});
      }
      char chunk[kReadBuffer];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        if (n < 0) buffer_.clear();
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace

bool run_update_helper(const UpdateHelperSource& source, const std::string& operation,
                       const UpdateSink& sink) {
  // A pre-release desktop does not take updates from the stable channel.
  if (source.version.find('-') != std::string::npos) return failed(sink, kChannelDiffers);
  auto root = source.root();
  if (!root) return failed(sink, root.error());
  auto helper = source.stage(*root);
  if (!helper) return failed(sink, helper.error());
  HelperLaunch launch;
  launch.args =
      protocol::full_form_arguments({root->string(), "stable", source.pin, source.feed,
                                     std::string(protocol::kUpdateModePrefix) + operation});
  launch.env = {{protocol::kDesktopVersionVariable, source.version},
                {protocol::kDesktopPidVariable, std::to_string(::getpid())}};
  auto process = spawn_helper(*helper, launch);
  if (!process) return failed(sink, kCannotOpenUpdates);
  if (!process->output.valid()) {
    // Reaped all the same, so no zombie stays behind.
    (void)wait_for_helper(process->pid);
    return failed(sink, kUpdateStatusUnavailable);
  }

  std::optional<std::string> detail;
  bool reading = true;
  PipeLines lines(process->output.get());
  while (auto line = lines.next()) {
    // A line that is not UTF-8 ends what the submenu shows, but a later restart request is
    // still obeyed: the helper waits for this desktop to close before it installs.
    if (!is_utf8(*line)) reading = false;
    const UpdateLineEffect effect = read_update_line(*line);
    if (reading && effect.detail) detail = effect.detail;
    if (effect.restart) {
      sink.restart();
      continue;
    }
    if (!reading) continue;
    if (effect.status) sink.set_status(*effect.status);
    if (effect.notify_kind) sink.notify(*effect.notify_kind);
    if (effect.title) sink.set_title(*effect.title);
  }
  process->output.reset();
  const std::optional<int> code = wait_for_helper(process->pid);
  bool ok = code && *code == 0;
  if (!ok) failed(sink, detail.value_or(kUpdateCheckUnavailable));
  process->input.reset();
  return ok;
}

}  // namespace qx
