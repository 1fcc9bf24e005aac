/*
 * Writes the helper's JSON lines to one descriptor and fills gaps among the standard descriptors.
 * The emitting methods all end in write_whole, which alone uses the descriptor and takes the lock;
 * progress first feeds an optional view.
 */
#include "helper/helper_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qx::helper {
namespace {

constexpr char kCannotWrite[] = "The runtime helper cannot write its output.";

}  // namespace

Status claim_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == 1) return fail(kCannotWrite);
    // The lowest free descriptor is this one: everything below it is open.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null != fd) {
      if (null >= 0) ::close(null);
      return fail("The runtime helper cannot open its standard streams.");
    }
  }
  return success();
}

Status HelperOutput::emit(const protocol::HelperLine& line) {
  return write_whole(protocol::write_line(line));
}

Status HelperOutput::emit_value(const nlohmann::ordered_json& value) {
  return write_whole(protocol::write_value_line(value));
}

Status HelperOutput::progress(std::string stage, std::string component, std::int64_t bytes,
                              std::int64_t total, double speed) {
  // The view gets the texts before they are moved into the line, and it runs outside the lock.
  if (view_) view_(stage, component, bytes, total);
  return emit(protocol::make_progress(std::move(stage), std::move(component), bytes, total, speed));
}

Status HelperOutput::write_whole(const std::string& text) {
  if (fd_ < 0) return success();
  std::lock_guard lock(log_lock_);
  std::string_view rest = text;
  while (!rest.empty()) {
    // One call may take only part of the text, so the rest follows under the same lock. An
    // interrupted call is repeated; a failure can leave the beginning of a line written.
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(kCannotWrite);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

}  // namespace qx::helper
