// The keyring layer against a Secret Service that takes every call and never answers (on a
// bus of its own, see CMakeLists.txt): each call gives up when its wait has run out.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/secret_keyring.h"
#include "testing/keyring_control.h"

namespace qx::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SecretKeyringSilentService, EachCallEndsWhenItsWaitRunsOut) {
  testing::BusNameStandIn service("org.freedesktop.secrets",
                                  testing::BusNameStandIn::Answer::kNever);
  ASSERT_TRUE(service.owned());
  for (const auto wait : {300ms, 1200ms}) {
    auto start = Clock::now();
    EXPECT_EQ(keyring_find("any", wait).state, KeyringState::kUnavailable) << wait.count();
    auto took = Clock::now() - start;
    EXPECT_GE(took, wait - 50ms) << wait.count();
    EXPECT_LT(took, wait + 1s) << wait.count();

    start = Clock::now();
    EXPECT_FALSE(keyring_add("any", "label", "secret", wait)) << wait.count();
    took = Clock::now() - start;
    EXPECT_GE(took, wait - 50ms) << wait.count();
    EXPECT_LT(took, wait + 1s) << wait.count();
  }
  EXPECT_GT(service.calls(), 0);
}

}  // namespace
}  // namespace qx::platform
