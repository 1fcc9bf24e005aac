#include "src/browser_auth/callback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <list>
#include <optional>
#include <system_error>

#include "platform/async_runtime.h"
#include "src/browser_auth/callback_request.h"

namespace qx {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::thread_pool::executor_type>;
using Socket = asio::ip::tcp::socket;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr const char kCannotStart[] = "Could not start browser sign-in on this computer.";
constexpr const char kCannotReceive[] = "Could not receive the browser sign-in response.";
constexpr std::size_t kRequestBuffer = 8192;
// How long a new connection may stay silent before it can be made to give way.
constexpr auto kSilentGrace = std::chrono::milliseconds(100);

std::string system_error_text(int error) {
  return std::system_category().message(error);
}

// One open connection, as the listener sees it.
struct Connection {
  explicit Connection(Socket s) : socket(std::move(s)) {}
  Socket socket;
  bool spoke = false;
  const Clock::time_point accepted = Clock::now();
};

// One wait for the callback. Everything here runs on one strand, so nothing is locked.
struct Wait {
  Wait(Strand strand, std::string state, std::shared_ptr<std::atomic<bool>> cancel,
       CallbackLimits limits)
      : strand(strand),
        acceptor(strand),
        wake(strand),
        slot_free(strand),
        children_done(strand),
        expected_state(std::move(state)),
        cancel_requested(std::move(cancel)),
        limits(limits) {}

  void finish(Result<std::string> result) {
    if (outcome) return;
    outcome = std::move(result);
    wake.cancel();
  }

  // Makes room for one more connection: the oldest one that has been silent since it was
  // accepted a while ago goes.
  bool make_room() {
    const auto now = Clock::now();
    for (auto it = open.begin(); it != open.end(); ++it) {
      if ((*it)->spoke || now - (*it)->accepted < kSilentGrace) continue;
      std::error_code ignored;
      (*it)->socket.close(ignored);
      open.erase(it);
      return true;
    }
    return false;
  }

  void close_all() {
    std::error_code ignored;
    acceptor.close(ignored);
    slot_free.cancel();
    for (auto& c : open) c->socket.close(ignored);
    open.clear();
  }

  Strand strand;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer wake;           // the main loop's sleep: the poll interval, or an outcome
  asio::steady_timer slot_free;      // cancelled whenever a connection ends
  asio::steady_timer children_done;  // cancelled whenever a child coroutine ends
  std::size_t children = 0;          // the accept loop and the connections being served
  std::string expected_state;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  CallbackLimits limits;
  std::list<std::shared_ptr<Connection>> open;
  std::optional<Result<std::string>> outcome;
};

// Starts a child coroutine of the wait; it is counted from here until its ChildEnd goes, so
// that the wait completes only when nothing of it runs any more.
void start_child(const std::shared_ptr<Wait>& wait, asio::awaitable<void> child) {
  ++wait->children;
  asio::co_spawn(wait->strand, std::move(child), asio::detached);
}

class ChildEnd {
 public:
  explicit ChildEnd(Wait& wait) : wait_(wait) {}
  ChildEnd(const ChildEnd&) = delete;
  ChildEnd& operator=(const ChildEnd&) = delete;
  ~ChildEnd() {
    --wait_.children;
    wait_.children_done.cancel();
  }

 private:
  Wait& wait_;
};

// One read with its own deadline; 0 when the deadline passed, the read failed or the sender
// has finished.
asio::awaitable<std::size_t> read_some(Socket& socket, char* data, std::size_t size,
                                       Clock::time_point until) {
  asio::steady_timer timer(socket.get_executor(), until);
  auto done = co_await (socket.async_read_some(asio::buffer(data, size), kNoThrow) ||
                        timer.async_wait(asio::use_awaitable));
  if (done.index() != 0) co_return 0;
  auto [error, n] = std::get<0>(done);
  co_return error ? 0 : n;
}

// The reply, written within its own deadline.
asio::awaitable<void> write_reply(Socket& socket, std::string reply, Clock::time_point until) {
  asio::steady_timer timer(socket.get_executor(), until);
  // A failed reply only ends this connection.
  (void)co_await (asio::async_write(socket, asio::buffer(reply), kNoThrow) ||
                  timer.async_wait(asio::use_awaitable));
}

// Reads one request until a blank line, the end of the sender's data, a read error, a full
// buffer, an idle read or the connection's own deadline; then judges what arrived and
// answers it.
asio::awaitable<void> serve(std::shared_ptr<Wait> wait, std::shared_ptr<Connection> connection) {
  const ChildEnd end(*wait);
  Socket* socket = &connection->socket;
  std::string request;
  char chunk[kRequestBuffer];
  const auto connection_deadline = Clock::now() + wait->limits.connection;
  while (request.size() < kRequestBuffer) {
    const auto until = std::min(connection_deadline, Clock::now() + wait->limits.io);
    const std::size_t n =
        co_await read_some(*socket, chunk, kRequestBuffer - request.size(), until);
    if (n == 0 || !socket->is_open()) break;
    connection->spoke = true;
    request.append(chunk, n);
    if (request.find("\r\n\r\n") != std::string::npos) break;
  }
  if (socket->is_open() && !wait->outcome) {
    auto code = judge_callback_request(request, wait->expected_state);
    co_await write_reply(*socket, callback_reply(code.has_value()), Clock::now() + wait->limits.io);
    if (code) wait->finish(std::move(*code));
  }
  std::error_code ignored;
  socket->close(ignored);
  // The entry is gone already when the connection was made to give way or the wait ended.
  wait->open.remove(connection);
  wait->slot_free.cancel();
}

asio::awaitable<void> accept_connections(std::shared_ptr<Wait> wait) {
  const ChildEnd end(*wait);
  for (;;) {
    if (wait->open.size() >= kMaxOpenConnections) {
      // Full: room is made only for a connection that is actually waiting.
      (void)co_await wait->acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, kNoThrow);
      if (wait->outcome) co_return;
      while (wait->open.size() >= kMaxOpenConnections && !wait->make_room()) {
        wait->slot_free.expires_after(kSilentGrace);
        (void)co_await wait->slot_free.async_wait(kNoThrow);
        if (wait->outcome) co_return;
      }
    }
    auto [error, accepted] = co_await wait->acceptor.async_accept(kNoThrow);
    if (wait->outcome) co_return;
    if (error) {
      // A client that gave up before being accepted must not end the sign-in.
      if (error == asio::error::connection_aborted || error == asio::error::interrupted) continue;
      wait->finish(fail(kCannotReceive));
      co_return;
    }
    auto connection = std::make_shared<Connection>(std::move(accepted));
    wait->open.push_back(connection);
    start_child(wait, serve(wait, std::move(connection)));
  }
}

asio::awaitable<Result<std::string>> wait_for_callback(std::shared_ptr<Wait> wait,
                                                       UniqueFd listener) {
  std::error_code error;
  wait->acceptor.assign(asio::ip::tcp::v4(), listener.get(), error);
  if (error) co_return fail(error.message());
  (void)listener.release();  // the acceptor owns it now
  const auto deadline = Clock::now() + wait->limits.overall;
  start_child(wait, accept_connections(wait));
  while (!wait->outcome) {
    const auto now = Clock::now();
    if (now >= deadline) {
      wait->finish(fail(kSignInTimedOut));
      break;
    }
    if (wait->cancel_requested->load()) {
      wait->finish(fail(kSignInCancelled));
      break;
    }
    wait->wake.expires_at(std::min(deadline, now + wait->limits.poll));
    (void)co_await wait->wake.async_wait(kNoThrow);
  }
  wait->close_all();
  while (wait->children > 0) {
    wait->children_done.expires_at(Clock::time_point::max());
    (void)co_await wait->children_done.async_wait(kNoThrow);
  }
  co_return std::move(*wait->outcome);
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

asio::awaitable<Result<std::string>> receive_browser_callback(
    UniqueFd listener, std::string expected_state,
    std::shared_ptr<std::atomic<bool>> cancel_requested, CallbackLimits limits) {
  auto strand = asio::make_strand(platform::task_executor());
  auto wait = std::make_shared<Wait>(strand, std::move(expected_state), std::move(cancel_requested),
                                     limits);
  std::optional<Result<std::string>> result;
  co_await asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await wait_for_callback(wait, std::move(listener)));
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace qx
