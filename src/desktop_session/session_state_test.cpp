/*
 * Checks the starting state of a Session, the errors its poisoned locks give, and the queueing of
 * its operation permit. The permit test runs coroutines on the shared task pool and blocks only
 * the test's own thread, so the pool stays free to run the waiters.
 */
#include "src/desktop_session/session_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "platform/async_runtime.h"
#include "testing/task_pool.h"

namespace qx {
namespace {

TEST(SessionState, StartsEmpty) {
  Session s;
  auto key = selected_account_key(s);
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(key->has_value());
  EXPECT_EQ(session_generation(s), 0u);
  EXPECT_FALSE(s.locking || s.online_verified || s.link_pending);
  EXPECT_TRUE(s.operation_permit.available());
}

TEST(SessionState, PoisonedLocksGiveTheirSentencesForGood) {
  Session s;
  try {
    auto g = s.selected_account.lock();
    **g = "prod.school.account";
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Asking twice shows that a failed read does not clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto key = selected_account_key(s);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), "Account controller unavailable.");
  }
  s.storage_lock.lock()->poison();
  auto storage = lock_account_storage(s);
  ASSERT_FALSE(storage.ok());
  EXPECT_EQ(storage.error(), "Account storage unavailable.");
}

TEST(OperationPermit, TryRefusesWhileHeldAndWaitersGetItInTurnWithoutHoldingThreads) {
  OperationPermit permit;
  auto held = permit.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(permit.try_acquire());
  // More waiters than the task pool has threads: a waiter that held a thread would starve it.
  const std::size_t count = platform::task_thread_count() + 2;
  // Waiters may resume on different pool threads, so the shared list needs its own lock.
  std::mutex order_mutex;
  std::vector<std::size_t> order;
  std::vector<std::future<void>> waiters;
  for (std::size_t i = 0; i < count; ++i) {
    waiters.push_back(asio::co_spawn(
        platform::task_executor(),
        [&, i]() -> asio::awaitable<void> {
          // The permit is held until the coroutine ends. The list's lock is declared later and so
          // released first, and the index is recorded before the next waiter can have its turn.
          auto h = co_await permit.async_acquire(asio::use_awaitable);
          std::lock_guard lock(order_mutex);
          order.push_back(i);
        },
        asio::use_future));
    // Queued one after the other, so the turns are known.
    while (!waiters.back().valid()) std::this_thread::yield();
    // Gives this waiter time to reach the queue before the next one is spawned; the final order
    // check depends on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(waiters[0].wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(testing::every_task_thread_free(std::chrono::seconds(5)));
  held.reset();  // given back on every way out
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::vector<std::size_t> expected(count);
  for (std::size_t i = 0; i < count; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  // The last waiter has given the permit back too, so it can be taken at once.
  EXPECT_TRUE(permit.try_acquire());
}

}  // namespace
}  // namespace qx
