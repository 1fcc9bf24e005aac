/*
 * Checks the runtime queries against states written straight into a Runtime, and the root folder
 * against changed environment variables. enter puts a Situation into the state, and a table pairs
 * situations with the answers they must give. Further tests vary the address, the lease time or
 * the health of the lock. The root folder test needs a fixture, as environment variables belong to
 * the whole process.
 */
#include "src/private_runtime/runtime_queries.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/async_runtime.h"

namespace qx {
namespace {

constexpr char kWorkspace[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOrigin[] = "http://qx-0123456789abcdef0123456789abcdef.localhost:5173";

// The queries only test whether helper_stdin is set, so this needs no behaviour.
class OpenInput : public HelperInput {
 public:
  bool write_line(const std::string&) override { return true; }
  void close() override {}
};

Url url(const std::string& text) {
  return parse_url(text).value();
}

// A runtime in one of the situations the queries must tell apart.
struct Situation {
  const char* name;
  RuntimePhase phase;
  bool helper_running;
  std::optional<std::string> registered;
  std::optional<std::string> origin;
  bool pending = false;
};

// Meant for a fresh Runtime: a false helper_running or pending leaves the field as it was instead
// of clearing it.
void enter(Runtime& runtime, const Situation& s) {
  auto g = runtime.state.lock();
  RuntimeState& state = **g;
  state.phase = s.phase;
  if (s.helper_running) state.helper_stdin = std::make_unique<OpenInput>();
  state.registered_workspace = s.registered;
  state.local_origin = s.origin;
  if (s.pending) state.pending_url = std::string(kOrigin) + "/_desktop/grant";
  // The deadline is the same in every situation, so a refused lease in the table comes from the
  // helper or the workspace name, not from the time.
  state.lease_deadline = 1000;
}

struct Expected {
  bool busy;
  bool local_url;
  bool registered_url;
  std::uint8_t state;
  bool lease_at_999;
};

// The "stop requested" row keeps its registered name but has no helper, as stop_private_workspace
// leaves it; that alone makes its lease false at 999 although the deadline is 1000. The trial row
// has a helper but no name, so its address is local yet not registered.
TEST(RuntimeQueries, AnswerForEachSituation) {
  const std::pair<Situation, Expected> cases[] = {
      {{"before any start", RuntimePhase::kIdle, false, {}, {}}, {false, false, false, 2, false}},
      {{"registered, starting", RuntimePhase::kStarting, true, kWorkspace, {}},
       {true, false, false, 0, true}},
      {{"registered, ready and shown", RuntimePhase::kReady, true, kWorkspace, kOrigin},
       {true, true, true, 0, true}},
      {{"registered, ready for staff setup", RuntimePhase::kReady, true, kWorkspace, kOrigin, true},
       {true, true, true, 1, true}},
      {{"trial, ready", RuntimePhase::kReady, true, {}, kOrigin}, {true, true, false, 2, false}},
      {{"stop requested", RuntimePhase::kStopping, false, kWorkspace, {}},
       {true, false, false, 2, false}},
  };
  for (const auto& [situation, expected] : cases) {
    Runtime runtime;
    enter(runtime, situation);
    // Path, query and fragment are there to show that the comparison uses the origin alone.
    const Url page = url(std::string(kOrigin) + "/school/page?x=1#y");
    EXPECT_EQ(is_runtime_busy(runtime), expected.busy) << situation.name;
    EXPECT_EQ(ensure_runtime_idle(runtime).ok(), !expected.busy) << situation.name;
    EXPECT_EQ(is_local_workspace_url(runtime, page), expected.local_url) << situation.name;
    EXPECT_EQ(is_registered_workspace_url(runtime, page), expected.registered_url)
        << situation.name;
    EXPECT_EQ(registered_workspace_state(runtime, kWorkspace), expected.state) << situation.name;
    EXPECT_EQ(registered_workspace_state(runtime, "another"), 2) << situation.name;
    EXPECT_EQ(has_valid_workspace_lease_at(runtime, kWorkspace, 999), expected.lease_at_999)
        << situation.name;
  }
}

TEST(RuntimeQueries, OnlyTheExactOriginIsTheWorkspace) {
  Runtime runtime;
  enter(runtime, {"ready", RuntimePhase::kReady, true, kWorkspace, kOrigin});
  const std::string host = "qx-0123456789abcdef0123456789abcdef.localhost";
  // These differ from kOrigin in the scheme, the port, a port left out (80 for http) and the host.
  for (const std::string& other : {"https://" + host + ":5173/", "http://" + host + ":5174/",
                                   "http://" + host + "/", std::string("http://localhost:5173/")}) {
    EXPECT_FALSE(is_local_workspace_url(runtime, url(other))) << other;
    EXPECT_FALSE(is_registered_workspace_url(runtime, url(other))) << other;
  }
  EXPECT_TRUE(is_local_workspace_url(
      runtime, url("HTTP://QX-0123456789ABCDEF0123456789ABCDEF.localhost:5173")));
}

TEST(RuntimeQueries, LeaseEndsAtItsDeadlineSecond) {
  Runtime runtime;
  enter(runtime, {"ready", RuntimePhase::kReady, true, kWorkspace, kOrigin});
  EXPECT_TRUE(has_valid_workspace_lease_at(runtime, kWorkspace, 999));
  EXPECT_FALSE(has_valid_workspace_lease_at(runtime, kWorkspace, 1000));
  EXPECT_FALSE(has_valid_workspace_lease_at(runtime, kWorkspace, 0));  // clock before 1970
  EXPECT_FALSE(has_valid_workspace_lease_at(runtime, "other", 999));
  (*runtime.state.lock())->lease_deadline = 0;
  // With a deadline of 0, the value a stop leaves, even time 1 is too late.
  EXPECT_FALSE(has_valid_workspace_lease_at(runtime, kWorkspace, 1));
  (*runtime.state.lock())->lease_deadline = UINT64_MAX;
  // This variant reads the real clock, so the deadline is set beyond any time it could return.
  EXPECT_TRUE(has_valid_workspace_lease(runtime, kWorkspace));
}

TEST(RuntimeQueries, DamagedRuntimeIsBusyAndMatchesNothing) {
  Runtime runtime;
  // Ready with an address waiting: undamaged, this state would match the page and give state 1, so
  // the answers below come from the damage.
  enter(runtime, {"ready", RuntimePhase::kReady, true, kWorkspace, kOrigin, true});
  runtime.state.lock()->poison();
  const Url page = url(std::string(kOrigin) + "/");
  EXPECT_TRUE(is_runtime_busy(runtime));
  EXPECT_EQ(ensure_runtime_idle(runtime).error(), kRuntimeBusy);
  EXPECT_FALSE(is_local_workspace_url(runtime, page));
  EXPECT_FALSE(is_registered_workspace_url(runtime, page));
  EXPECT_FALSE(has_valid_workspace_lease_at(runtime, kWorkspace, 999));
  EXPECT_EQ(registered_workspace_state(runtime, kWorkspace), 2);
}

TEST(RuntimeQueries, ATaskThatFailsUnderTheLockLeavesItDamagedAndTheProgramGoesOn) {
  Runtime runtime;
  for (auto spawn : {platform::spawn_task, platform::spawn_blocking}) {
    spawn([&runtime] {
      auto state = runtime.state.lock();
      if (!state) return;
      (*state)->phase = RuntimePhase::kStarting;
      // Thrown while the guard is alive, so unwinding releases the lock and marks it damaged.
      throw std::runtime_error("an unexpected internal failure");
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The task ends in its own time, so the damage is polled for; the five-second bound keeps the
    // wait from hanging if it never shows.
    while (!runtime.state.is_poisoned() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(is_runtime_busy(runtime));
    EXPECT_EQ(registered_workspace_state(runtime, kWorkspace), 2);
    // Later tasks still run.
    std::promise<void> ran;
    spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
}

class RuntimeRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      const char* value = getenv(name);
      // nullopt records an unset variable, which differs from an empty one; the text is copied
      // because setenv may overwrite what getenv returned.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(RuntimeRoot, FollowsTheLocalDataFolderAndNeverFallsBackToARelativePath) {
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(runtime_root_dir().value(), "/data/home/QuillmarSchool/Desktop2");

  // A relative XDG_DATA_HOME is passed over, and HOME with .local/share appended is used instead.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  setenv("HOME", "/home/pupil", 1);
  EXPECT_EQ(runtime_root_dir().value(), "/home/pupil/.local/share/QuillmarSchool/Desktop2");

  // With neither variable giving an absolute path there is no root, and the result is an error
  // instead of a relative folder.
  for (const char* home : {"", "relative"}) {
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", home, 1);
    auto root = runtime_root_dir();
    ASSERT_FALSE(root.ok()) << home;
    EXPECT_EQ(root.error(), "Windows user profile unavailable.");
  }
  unsetenv("HOME");
  EXPECT_EQ(runtime_root_dir().error(), "Windows user profile unavailable.");
}

}  // namespace
}  // namespace qx
