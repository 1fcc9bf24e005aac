// The metered-connection query against a NetworkManager played on a private bus, which the
// test makes the system bus of this process.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/network_cost.h"
#include "testing/bus_peers.h"
#include "testing/silent_socket.h"

namespace qx::platform {
namespace {

using namespace std::chrono_literals;
using Value = testing::FakeNetworkManager::Value;

class NetworkCost : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(session, nullptr) << "run under dbus-run-session";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
  }
};

TEST_F(NetworkCost, OnlyAGloballyConnectedUnmeteredNetworkCounts) {
  testing::FakeNetworkManager manager;
  ASSERT_TRUE(manager.owned());
  struct Case {
    const char* name;
    std::optional<Value> state;
    std::optional<Value> metered;
    bool unmetered;
  };
  const Case cases[] = {
      {"not metered", 70u, 2u, true},
      {"guessed not metered", 70u, 4u, true},
      {"metered", 70u, 1u, false},
      {"guessed metered", 70u, 3u, false},
      {"metered unknown", 70u, 0u, false},
      {"connected to the site only", 60u, 2u, false},
      {"connecting", 50u, 2u, false},
      {"metered flag of another type", 70u, Value(std::string("no")), false},
      {"no metered flag", 70u, std::nullopt, false},
      {"no state", std::nullopt, 2u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : {std::pair{"State", c.state}, std::pair{"Metered", c.metered}})
      if (value)
        manager.set(name, *value);
      else
        manager.unset(name);
    EXPECT_EQ(connection_unmetered(5s), c.unmetered);
  }
  // The state is asked first; a network that is not connected is not asked for its cost.
  const auto reads = manager.reads();
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0], "State");
  EXPECT_EQ(reads[1], "Metered");
  EXPECT_EQ(reads.back(), "State");
}

TEST_F(NetworkCost, ASilentOrMissingNetworkManagerCountsAsMeteredWithinTheLimit) {
  {
    testing::FakeNetworkManager manager;
    ASSERT_TRUE(manager.owned());
    manager.set("State", 70u);
    manager.set("Metered", 2u);
    manager.silence(true);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection_unmetered(400ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
    EXPECT_EQ(manager.reads(), std::vector<std::string>{"State"});
  }
  // Nobody owns the name now.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(connection_unmetered(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // No bus at all.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qx-no-bus", 1);
  EXPECT_FALSE(connection_unmetered(2s));
}

TEST_F(NetworkCost, ABusThatAcceptsAndNeverAnswersCountsAsMeteredWithinTheLimit) {
  const std::string folder = ::testing::TempDir() + "qx-silent-bus-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  testing::SilentSocket bus(folder + "/bus");
  ASSERT_TRUE(bus.listening());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.bus_address().c_str(), 1);
  for (const auto limit : {400ms, 1500ms}) {
    SCOPED_TRACE(limit.count());
    // Asked on a thread of its own, so that a query that never ends fails the test and does
    // not hang it.
    auto answer = std::make_shared<std::promise<bool>>();
    auto answered = answer->get_future();
    const auto started = std::chrono::steady_clock::now();
    std::thread([answer, limit] { answer->set_value(connection_unmetered(limit)); }).detach();
    ASSERT_EQ(answered.wait_for(limit + 5s), std::future_status::ready) << "no answer";
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(answered.get());
    EXPECT_GE(took, limit - 50ms);  // it did wait for the bus
    EXPECT_LT(took, limit + 800ms);
  }
  EXPECT_GE(bus.accepted(), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qx::platform
