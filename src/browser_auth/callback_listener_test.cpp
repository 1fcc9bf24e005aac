/*
 * Exercises the sign-in listener over real loopback sockets. Most tests construct a Running, which
 * binds a port and drives the awaitable from a second thread, while the test thread plays the
 * browser and the stray local clients with blocking socket calls. The outcome comes back through a
 * future, so a test can check both what was delivered and that nothing has been delivered yet.
 * Many assertions are time bounds, so a test's sleeps, limits and bounds have to be changed
 * together.
 */
#include "src/browser_auth/callback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "src/browser_auth/callback_request.h"
#include "testing/task_pool.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kState(43, 's');
// 43 bytes from the token alphabet, within the 32 to 128 that judge_callback_request accepts for a
// code.
const std::string kCode(43, 'c');
const std::string kGood =
    "GET /desktop/callback?state=" + kState + "&code=" + kCode + " HTTP/1.1\r\n\r\n";

// An invalid descriptor means the connect failed, which the tests also use to show that the port
// is closed. A valid one shows only that the kernel completed the connection, not that the
// listener has accepted it yet.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return UniqueFd();
  return fd;
}

// MSG_NOSIGNAL makes a write to a connection the listener has already closed fail quietly; without
// it SIGPIPE would end the whole test process.
void send_text(const UniqueFd& fd, std::string_view text) {
  ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
}

// Collects bytes until the peer closes, so it depends on the listener closing each connection
// after its reply. The 5-second receive limit turns a missing reply into a failed comparison
// instead of a test that hangs.
std::string read_all(const UniqueFd& fd) {
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
  return out;
}

// A listener running on its own thread, as the sign-in runs it on the blocking pool.
struct Running {
  explicit Running(CallbackLimits limits = {}) {
    auto bound = bind_loopback_listener();
    EXPECT_TRUE(bound);
    port = bound->port;
    // The lambda captures `this`, so a Running must stay where it was constructed until the task
    // ends. It is mutable because the descriptor is moved out of its capture into the coroutine.
    result =
        std::async(std::launch::async, [this, fd = std::move(bound->socket), limits]() mutable {
          return testing::run_on_task_pool(
              receive_browser_callback(std::move(fd), kState, cancel, limits));
        });
  }
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Declared last so that it is destroyed first: the destructor of a std::async future blocks
  // until the task has finished, and the task reads `cancel` through `this`.
  std::future<Result<std::string>> result;
};

TEST(CallbackListener, BindsAnEphemeralLoopbackPort) {
  auto a = bind_loopback_listener();
  auto b = bind_loopback_listener();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port, 0);
  // Both sockets are still open here, so the system cannot hand out the same port twice.
  EXPECT_NE(a->port, b->port);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(a->socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(CallbackListener, RefusesStrayRequestsKeepsWaitingAndServesOnlyOnce) {
  Running listener;
  const std::string stray[] = {
      "GET /favicon.ico HTTP/1.1\r\n\r\n",
      "POST /desktop/callback?state=" + kState + "&code=" + kCode + " HTTP/1.1\r\n\r\n",
      "GET /desktop/callback?state=wrong&code=" + kCode + " HTTP/1.1\r\n\r\n",
  };
  // The three requests fail on path, method and state in turn. Each gets the refusal, and none of
  // them may end the wait.
  for (const auto& request : stray) {
    auto client = connect_to(listener.port);
    ASSERT_TRUE(client.valid());
    send_text(client, request);
    EXPECT_EQ(read_all(client), callback_reply(false));
  }
  // A zero wait only polls: the task was started with launch::async, so timeout here means it is
  // still running.
  EXPECT_EQ(listener.result.wait_for(0s), std::future_status::timeout);

  auto browser = connect_to(listener.port);
  send_text(browser, kGood);
  EXPECT_EQ(read_all(browser), callback_reply(true));
  ASSERT_EQ(listener.result.wait_for(5s), std::future_status::ready);
  auto code = listener.result.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, kCode);
  // One-shot: the port is closed once the code has arrived.
  EXPECT_FALSE(connect_to(listener.port).valid());
}

TEST(CallbackListener, JudgesOnlyTheFirst8192BytesOfAnOversizedRequest) {
  Running listener;
  // A target longer than the buffer: what was read is no valid callback.
  auto client = connect_to(listener.port);
  send_text(client, "GET /desktop/callback?state=" + kState + "&code=" + kCode +
                        "&pad=" + std::string(9000, 'p') + " HTTP/1.1\r\n\r\n");
  // The part before the padding takes 28 + 43 + 6 + 43 + 5 = 125 bytes, so the first 8192 bytes
  // end inside the padding. They hold three pairs, state, code and pad, where exactly two are
  // accepted.
  EXPECT_EQ(listener.result.wait_for(300ms), std::future_status::timeout);
  client.reset();
  // A valid request line followed by more than 8192 bytes of headers is judged on its line.
  auto browser = connect_to(listener.port);
  // This request line is 129 bytes long and so lies wholly within the first 8192; only the header
  // is cut.
  send_text(browser, "GET /desktop/callback?state=" + kState + "&code=" + kCode +
                         " HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n");
  ASSERT_EQ(listener.result.wait_for(5s), std::future_status::ready);
  auto code = listener.result.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, kCode);
}

TEST(CallbackListener, AClientThatClosesItsSendingSideIsJudgedOnWhatArrived) {
  Running listener;
  auto browser = connect_to(listener.port);
  // No line end is sent, so the half-close below is what tells the listener that nothing more will
  // come. The reply can still be read because only the sending side is shut. The code also
  // precedes the state here.
  send_text(browser, "GET /desktop/callback?code=" + kCode + "&state=" + kState);
  ::shutdown(browser.get(), SHUT_WR);
  EXPECT_EQ(read_all(browser), callback_reply(true));
  auto code = listener.result.get();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kCode);
}

TEST(CallbackListener, ASlowClientCannotHoldTheListenerPastItsDeadline) {
  CallbackLimits limits;
  limits.connection = 1500ms;
  Running listener(limits);
  std::atomic<bool> stop{false};
  auto slow = connect_to(listener.port);
  ASSERT_TRUE(slow.valid());
  // One byte a second, for ever: each read succeeds well within the read time-out.
  std::thread dribble([&] {
    const std::string line = "GET /desktop/callback?state=";
    for (std::size_t i = 0; !stop.load(); i = (i + 1) % line.size()) {
      if (::send(slow.get(), &line[i], 1, MSG_NOSIGNAL) != 1) break;
      // Twenty naps of 50 ms make the one-second gap while `stop` is still noticed within about 50
      // ms, which keeps the join short.
      for (int t = 0; t < 20 && !stop.load(); ++t) std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  const auto sent = Clock::now();
  auto browser = connect_to(listener.port);
  send_text(browser, kGood);
  const auto status = listener.result.wait_for(5s);
  const auto took = Clock::now() - sent;
  // The thread is joined before the first fatal assertion: a failing ASSERT returns from the test,
  // and destroying a thread that is still joinable would terminate the process.
  stop = true;
  dribble.join();
  ASSERT_EQ(status, std::future_status::ready);
  auto code = listener.result.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, kCode);
  // 1.5 s + 1 s = 2.5 s, which leaves room even for a browser that had to wait out the slow
  // connection's full deadline.
  EXPECT_LT(took, limits.connection + 1s);
}

TEST(CallbackListener, SilentConnectionsQueuedAheadDoNotDelayTheBrowser) {
  Running listener;
  // Many more idle local connections than may be open at once, all ahead of the browser.
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(connect_to(listener.port));
    ASSERT_TRUE(silent.back().valid());
  }
  std::this_thread::sleep_for(100ms);
  // The wait and its connections hold no task thread.
  EXPECT_TRUE(testing::every_task_thread_free(2s));
  // The 1500 ms allowed below is less than a single 2-second read limit, so the browser cannot
  // have waited for even one silent client to time out.
  const auto sent = Clock::now();
  auto browser = connect_to(listener.port);
  send_text(browser, kGood);
  EXPECT_EQ(read_all(browser), callback_reply(true));
  ASSERT_EQ(listener.result.wait_for(5s), std::future_status::ready);
  // Served one after the other, 100 silent clients would hold it for 200 seconds.
  EXPECT_LT(Clock::now() - sent, 1500ms);
  auto code = listener.result.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, kCode);
}

TEST(CallbackListener, ConnectionsThatSpokeKeepTheirPlaceUntilTheirOwnDeadline) {
  CallbackLimits limits;
  limits.io = 500ms;
  Running listener(limits);
  // The bound is full of clients that started a request: none of them is dropped for the
  // browser, which is served as soon as the first of them reaches its read deadline.
  std::vector<UniqueFd> talking;
  for (std::size_t i = 0; i < kMaxOpenConnections; ++i) {
    talking.push_back(connect_to(listener.port));
    send_text(talking.back(), "GET /desk");
  }
  // Long enough for the clients to be accepted and their first bytes read, yet well short of the
  // 500 ms read limit, so they still fill the bound when the browser connects.
  std::this_thread::sleep_for(100ms);
  auto browser = connect_to(listener.port);
  send_text(browser, kGood);
  EXPECT_EQ(read_all(talking.front()), callback_reply(false));
  ASSERT_EQ(listener.result.wait_for(5s), std::future_status::ready);
  auto code = listener.result.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, kCode);
}

TEST(CallbackListener, CancelEndsTheWaitPromptlyEvenWhileAClientIsConnected) {
  for (const bool client_connected : {false, true}) {
    Running listener;
    UniqueFd silent;
    if (client_connected) {
      silent = connect_to(listener.port);
      send_text(silent, "GET /desk");
    }
    // Lets the wait get under way, but stays below the 2-second read limit so that the client is
    // still connected when the flag is raised.
    std::this_thread::sleep_for(200ms);
    const auto cancelled = Clock::now();
    listener.cancel->store(true);
    ASSERT_EQ(listener.result.wait_for(2s), std::future_status::ready);
    // 300 ms covers several 50 ms polls and is far below the read limit, so only the cancel flag
    // can have ended the wait.
    EXPECT_LT(Clock::now() - cancelled, 300ms) << client_connected;
    auto result = listener.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Browser sign-in cancelled.");
    EXPECT_FALSE(connect_to(listener.port).valid());  // the port is released
  }
}

TEST(CallbackListener, GivesUpAtTheOverallDeadline) {
  CallbackLimits limits;
  limits.overall = 400ms;
  // Taken before the listener exists, so the measured time includes the whole 400 ms deadline and
  // the lower bound below holds.
  const auto started = Clock::now();
  Running listener(limits);
  auto result = listener.result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Browser sign-in timed out. Choose Sign in again.");
  EXPECT_GE(Clock::now() - started, 400ms);
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(CallbackListener, ACancelSetBeforeTheWaitEndsItAtOnce) {
  auto bound = bind_loopback_listener();
  ASSERT_TRUE(bound);
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  // Runs on the test thread with the default limits; a flag that went unnoticed would keep this
  // call waiting for 180 seconds.
  auto result =
      testing::run_on_task_pool(receive_browser_callback(std::move(bound->socket), kState, cancel));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Browser sign-in cancelled.");
}

}  // namespace
}  // namespace qx
