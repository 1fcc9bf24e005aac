/*
 * Checks when a guard poisons its mutex: on leaving by an exception or on request, but not for
 * exceptions that are handled inside the section or were in flight before it began.
 */
#include "common/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qx {
namespace {

TEST(PoisonMutex, HolderThatThrowsPoisonsForGood) {
  PoisonMutex<int> m(1);
  try {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
    // Unwinding destroys `g` while one exception is uncaught; it recorded 0 when made, and 1 > 0
    // poisons.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock().has_value());
  EXPECT_FALSE(m.lock().has_value());  // released again at once, not deadlocked
}

TEST(PoisonMutex, ExceptionCaughtInsideTheSectionDoesNotPoison) {
  PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (...) {
    }
  }
  // A guard made while another exception is already in flight is not blamed for it.
  try {
    struct Unwinder {
      PoisonMutex<int>* m;
      ~Unwinder() {
        // This guard is made during unwinding and records 1; the count is still 1 when it is
        // destroyed, so nothing is poisoned.
        auto g = m->lock();
        if (g) **g = 5;
      }
    } u{&m};
    throw std::runtime_error("outer");
  } catch (...) {
  }
  EXPECT_FALSE(m.is_poisoned());
  auto g = m.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 5);
}

TEST(PoisonMutex, ExplicitPoisonAndMutualExclusion) {
  PoisonMutex<int> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The temporary guard lives to the end of the full expression, so the increment happens
      // under the lock.
      for (int i = 0; i < 10000; ++i) ++**m.lock();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(**m.lock(), 40000);
  m.lock()->poison();
  EXPECT_FALSE(m.lock());
}

}  // namespace
}  // namespace qx
