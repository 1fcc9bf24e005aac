#include "src/browser_auth/callback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "src/browser_auth/callback_request.h"

namespace qx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kCannotStart[] = "Could not start browser sign-in on this computer.";
constexpr const char kCannotReceive[] = "Could not receive the browser sign-in response.";
constexpr std::size_t kRequestBuffer = 8192;

std::string system_error_text(int error) {
  return std::system_category().message(error);
}

// Waits until `fd` is ready for `events` or `limit` passes (never less than 1 ms, so that a
// short remainder does not spin).
bool wait_for(int fd, short events, Clock::duration limit) {
  const auto ms =
      std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(limit).count());
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(ms)) > 0;
}

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

void write_reply(int fd, const std::string& reply, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const auto now = Clock::now();
    if (n < 0 && would_block(errno) && now < deadline) {
      wait_for(fd, POLLOUT, deadline - now);
      continue;
    }
    return;  // a failed reply only ends this connection
  }
}

struct Served {
  std::optional<std::string> code;
  bool cancelled = false;
};

// Reads one request until a blank line, the end of the sender's data, a read error, a full
// buffer, an idle read or the connection's own deadline; then judges what arrived and
// answers it.
Served serve_connection(int fd, const std::string& expected_state,
                        const std::atomic<bool>& cancel_requested, const CallbackLimits& limits) {
  std::string request;
  request.reserve(kRequestBuffer);
  char chunk[kRequestBuffer];
  const auto connection_deadline = Clock::now() + limits.connection;
  auto read_deadline = Clock::now() + limits.io;
  while (request.size() < kRequestBuffer) {
    if (cancel_requested.load()) return {std::nullopt, true};
    const auto now = Clock::now();
    const auto until = std::min(connection_deadline, read_deadline);
    if (now >= until) break;
    if (!wait_for(fd, POLLIN, std::min<Clock::duration>(limits.poll, until - now))) continue;
    const ssize_t n = ::recv(fd, chunk, kRequestBuffer - request.size(), 0);
    if (n < 0 && would_block(errno)) continue;
    if (n <= 0) break;
    request.append(chunk, static_cast<std::size_t>(n));
    read_deadline = Clock::now() + limits.io;
    if (request.find("\r\n\r\n") != std::string::npos) break;
  }
  Served served{judge_callback_request(request, expected_state), false};
  write_reply(fd, callback_reply(served.code.has_value()), limits.io);
  return served;
}

}  // namespace

Result<LoopbackListener> bind_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(kCannotStart);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return fail(kCannotStart);
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(system_error_text(errno));
  return LoopbackListener{std::move(fd), ntohs(address.sin_port)};
}

Result<std::string> receive_browser_callback(UniqueFd listener, const std::string& expected_state,
                                             std::shared_ptr<std::atomic<bool>> cancel_requested,
                                             const CallbackLimits& limits) {
  const int fd = listener.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(system_error_text(errno));
  const auto deadline = Clock::now() + limits.overall;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return fail(kSignInTimedOut);
    if (cancel_requested->load()) return fail(kSignInCancelled);
    UniqueFd connection(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
      // A client that gave up before being accepted must not end the sign-in.
      if (!would_block(errno) && errno != ECONNABORTED) return fail(kCannotReceive);
      wait_for(fd, POLLIN, std::min<Clock::duration>(limits.poll, deadline - now));
      continue;
    }
    Served served = serve_connection(connection.get(), expected_state, *cancel_requested, limits);
    if (served.cancelled) return fail(kSignInCancelled);
    if (served.code) return std::move(*served.code);
  }
}

}  // namespace qx
