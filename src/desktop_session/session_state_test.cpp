#include "src/desktop_session/session_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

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

TEST(OperationPermit, TryRefusesWhileHeldAndWaitersGetItInTurn) {
  OperationPermit permit;
  auto held = permit.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(permit.try_acquire());
  auto waiter = std::async(std::launch::async, [&] {
    auto h = permit.acquire();
    return true;
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  held.reset();  // given back on every way out
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(permit.try_acquire());
}

}  // namespace
}  // namespace qx
