/*
 * Lets one process cancel an update run in another through a FIFO whose path both sides derive
 * from the root. Create makes the FIFO and starts a thread that polls it together with a private
 * wake pipe; Signal opens the same path and writes one byte. The destructor wakes and joins that
 * thread before the descriptors close. Both sides must see the same XDG_RUNTIME_DIR, or they
 * derive different paths.
 */
#include "helper/updates/cancel_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/system_error.h"
#include "helper/slots/file_digest.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

// The user's runtime folder when it is a private folder of this user.
std::optional<fs::path> runtime_folder() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (!value || value[0] != '/') return std::nullopt;
  struct stat st {};
  // Group and others may have no permission at all: mode 0700 passes, 0750 does not. As lstat does
  // not follow links, a link to a folder is refused too.
  if (::lstat(value, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::string CancelName(const fs::path& root) {
  std::string text = root.string();
  // Roots that differ only in letter case share one name. The unsigned char parameter matters
  // because toupper is undefined for negative values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "QuillmarSchool.Update." + sha256_hex(text);
}

fs::path cancel_channel_path(const fs::path& root) {
  return runtime_folder().value_or(root) / CancelName(root);
}

Result<std::unique_ptr<CancelChannel>> CancelChannel::Create(const fs::path& root,
                                                             std::function<void()> on_signal) {
  std::unique_ptr<CancelChannel> channel(new CancelChannel());
  channel->path_ = cancel_channel_path(root);
  const char* path = channel->path_.c_str();
  // Only the holder of the update lock creates it, so one left behind is stale.
  struct stat st {};
  if (::lstat(path, &st) == 0) {
    if (!S_ISFIFO(st.st_mode)) return fail(std::strerror(EEXIST) + std::string("."));
    ::unlink(path);
  }
  if (::mkfifo(path, 0600) != 0) return system_error(errno);
  // The read end must come first: a non-blocking open for writing fails with ENXIO while the FIFO
  // has no reader.
  channel->read_.reset(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!channel->read_.valid()) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(path);
    return system_error(err);
  }
  // Our own writer keeps the FIFO from reporting an end while no one else has it open.
  channel->keep_open_.reset(::open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  int wake[2];
  if (!channel->keep_open_.valid() || ::pipe2(wake, O_CLOEXEC) != 0) {
    const int err = errno;
    ::unlink(path);
    return system_error(err);
  }
  channel->wake_read_.reset(wake[0]);
  channel->wake_write_.reset(wake[1]);
  const int fifo = channel->read_.get();
  const int stop = channel->wake_read_.get();
  // The callback runs on this thread, so it must not destroy the channel, which would make the
  // thread join itself.
  channel->listener_ = std::thread([fifo, stop, on_signal = std::move(on_signal)] {
    for (;;) {
      pollfd fds[2] = {{fifo, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the FIFO, so a signal still unread at shutdown is dropped.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        char buffer[64];
        // Reads until the FIFO is empty and calls back once: three bytes waiting together give one
        // call.
        bool signalled = false;
        while (::read(fifo, buffer, sizeof buffer) > 0) signalled = true;
        if (signalled) on_signal();
      }
    }
  });
  return channel;
}

CancelChannel::~CancelChannel() {
  if (listener_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_write_.get(), &byte, 1);
    listener_.join();
  }
  ::unlink(path_.c_str());
}

bool CancelChannel::Signal(const fs::path& root) {
  const fs::path path = cancel_channel_path(root);
  // With no listener this open fails at once instead of blocking, also when a stale FIFO is left.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the object examined is the one written
  // to.
  if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  const char byte = 1;
  return ::write(fd.get(), &byte, 1) == 1;
}

}  // namespace qx::helper
