/*
 * Binds the path, then leaves a thread to accept connections and hold their descriptors
 * unanswered. The thread sleeps in poll on the listener and a wake pipe; the destructor writes to
 * the pipe, joins, and only then closes the descriptors. accepted() shares the list with the
 * running thread, hence the mutex.
 */
#include "testing/silent_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>

namespace qx::testing {

SilentSocket::SilentSocket(std::filesystem::path path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path_.string();
  // The name must fit with its closing NUL. On any early return listener_ stays -1 and no thread
  // starts.
  if (name.size() >= sizeof address.sun_path || ::pipe2(wake_, O_CLOEXEC) != 0) return;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  std::filesystem::remove(path_);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  listener_ = fd;
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
    }
  });
}

SilentSocket::~SilentSocket() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  // No lock is needed: the thread has ended.
  for (int fd : connections_) ::close(fd);
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

int SilentSocket::accepted() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

}  // namespace qx::testing
