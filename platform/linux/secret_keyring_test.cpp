// The keyring layer against a real gnome-keyring (testing/with-keyring): what it finds and
// adds, and that a locked keyring is reported at once, without a prompt and without ever
// being taken for a keyring that holds no item.
#include "platform/secret_keyring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/main_loop.h"
#include "testing/keyring_control.h"

namespace qx::platform {
namespace {

using namespace std::chrono_literals;
using testing::BusNameStandIn;
using Clock = std::chrono::steady_clock;

struct Answer {
  KeyringState state;
  std::string secret;
};

// Looks `item` up on a thread of its own and gives up after `limit`: a call that hangs is
// a failure of the test, not a test that never ends.
std::optional<Answer> find_within(const std::string& item, std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  std::thread([promise, item] {
    auto found = keyring_find(item);
    promise->set_value({found.state, found.secret});
  }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::optional<bool> add_within(const std::string& item, const std::string& secret,
                               std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  std::thread([promise, item, secret] {
    promise->set_value(keyring_add(item, "test item", secret));
  }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(SecretKeyring, MissingThenFoundAndAnExistingItemIsNeverReplaced) {
  const std::string item = "keyring-test-replace";
  EXPECT_EQ(keyring_find(item).state, KeyringState::kMissing);
  ASSERT_TRUE(keyring_add(item, "test item", "first"));
  auto found = keyring_find(item);
  ASSERT_EQ(found.state, KeyringState::kFound);
  EXPECT_EQ(found.secret, "first");
  // A second item of the same name (another process that raced us) leaves the first one in
  // force, for everyone.
  ASSERT_TRUE(keyring_add(item, "test item", "second"));
  EXPECT_EQ(testing::keyring_items("item", item).size(), 2u);
  EXPECT_EQ(keyring_find(item).secret, "first");
}

TEST(SecretKeyring, ALockedKeyringIsUnavailableAtOnceAndShowsNoPrompt) {
  // A prompter that takes every request and never answers: a prompt shown would hang here.
  BusNameStandIn prompter("org.gnome.keyring.SystemPrompter", BusNameStandIn::Answer::kNever);
  ASSERT_TRUE(prompter.owned());
  const struct {
    const char* name;
    const char* item;
    bool stored;  // the item exists behind the lock
  } cases[] = {{"item behind the lock", "keyring-test-locked-present", true},
               {"no item, keyring locked", "keyring-test-locked-absent", false}};
  for (const auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(keyring_add(c.item, "test item", "kept")) << c.name;
    }
    ASSERT_TRUE(testing::lock_keyring()) << c.name;
    const auto start = Clock::now();
    auto found = find_within(c.item, 20s);
    ASSERT_TRUE(found) << c.name << ": the lookup hung";
    EXPECT_EQ(found->state, KeyringState::kUnavailable) << c.name;
    auto added = add_within(c.item, "other", 20s);
    ASSERT_TRUE(added) << c.name << ": adding hung";
    EXPECT_FALSE(*added) << c.name;
    EXPECT_LT(Clock::now() - start, 3s) << c.name;
    EXPECT_EQ(prompter.calls(), 0) << c.name;
    EXPECT_EQ(testing::keyring_items("item", c.item).size(), c.stored ? 1u : 0u) << c.name;

    ASSERT_TRUE(testing::unlock_keyring()) << c.name;
    auto after = keyring_find(c.item);
    EXPECT_EQ(after.state, c.stored ? KeyringState::kFound : KeyringState::kMissing) << c.name;
    if (c.stored) {
      EXPECT_EQ(after.secret, "kept") << c.name;
    }
  }
}

TEST(SecretKeyring, TheMainThreadIsRefused) {
  const std::string item = "keyring-test-main-thread";
  ASSERT_TRUE(keyring_add(item, "test item", "secret"));
  mark_main_thread();
  EXPECT_EQ(keyring_find(item).state, KeyringState::kUnavailable);
  EXPECT_FALSE(keyring_add(item, "test item", "another"));
  EXPECT_EQ(testing::keyring_items("item", item).size(), 1u);
}

}  // namespace
}  // namespace qx::platform
