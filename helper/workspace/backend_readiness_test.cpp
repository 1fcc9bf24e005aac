// The outcome of the backend's ready, unlock-failed and error lines in every order in which
// the two reader threads can deliver them.
#include "helper/workspace/backend_readiness.h"

#include <gtest/gtest.h>

#include <thread>

#include "helper/workspace/control_lines.h"

namespace qx::helper {
namespace {

using namespace std::chrono_literals;

const std::string kPin = unlock_failure_message("pin_incorrect");

TEST(BackendReadiness, TheFirstDecidingLineAndThePinSentenceAreKept) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, std::string>> lines;  // 'r' ready, 'u' unlock, 'e' error
    std::optional<std::string> authority;
    std::string failure;  // after the signal without an authority
  } cases[] = {
      {"error, then unlock failed", {{'e', "ValueError"}, {'u', kPin}}, std::nullopt, kPin},
      {"unlock failed, then error lines",
       {{'u', kPin}, {'e', "ValueError"}, {'e', "RuntimeError"}},
       std::nullopt,
       kPin},
      {"unlock failed, then ready", {{'u', kPin}, {'r', "h:1"}, {'e', "E"}}, std::nullopt, kPin},
      {"ready, then unlock failed", {{'r', "h:1"}, {'u', kPin}}, "h:1", kPin},
      {"ready, then an error line", {{'r', "h:1"}, {'e', "E"}}, "h:1", "E"},
  };
  for (const auto& c : cases) {
    BackendReadiness readiness;
    EXPECT_FALSE(readiness.wait(1ms)) << c.name;
    for (const auto& [kind, text] : c.lines) {
      if (kind == 'r') readiness.ready(text);
      if (kind == 'u') readiness.unlock_failed(text);
      if (kind == 'e') readiness.error_line(text);
    }
    EXPECT_TRUE(readiness.wait(1ms)) << c.name;
    EXPECT_EQ(readiness.authority(), c.authority) << c.name;
    if (!c.authority) {
      EXPECT_EQ(readiness.unlock_failure(), c.failure) << c.name;
    }
  }
}

TEST(BackendReadiness, WithoutASignalTheLastErrorLineExplainsTheFailure) {
  BackendReadiness readiness;
  EXPECT_EQ(readiness.readiness_failure(), kReadinessFailed);
  readiness.error_line("OperationalError");
  readiness.error_line("ProgrammingError");
  EXPECT_EQ(readiness.readiness_failure(), std::string(kReadinessFailed) + "ProgrammingError");
  EXPECT_FALSE(readiness.wait(1ms));
  // The backend ended just as its unlock-failed line was read, then wrote more errors: the
  // waiting thread that looked at its end first still reports the PIN sentence.
  readiness.unlock_failed(kPin);
  readiness.error_line("ValueError");
  EXPECT_EQ(readiness.readiness_failure(), kPin);
}

// The error reader racing the control reader: whichever thread runs first, the waiting thread
// reads the PIN sentence once it has seen the signal.
TEST(BackendReadiness, AnErrorReaderRacingTheUnlockLineNeverReplacesIt) {
  for (int round = 0; round < 200; ++round) {
    BackendReadiness readiness;
    std::thread control([&] { readiness.unlock_failed(kPin); });
    std::thread errors([&] {
      for (int i = 0; i < 20; ++i) readiness.error_line("ValueError");
    });
    ASSERT_TRUE(readiness.wait(5s));
    const std::string seen = readiness.unlock_failure();
    control.join();
    errors.join();
    ASSERT_EQ(seen, kPin) << round;
    ASSERT_EQ(readiness.unlock_failure(), kPin) << round;
  }
}

}  // namespace
}  // namespace qx::helper
