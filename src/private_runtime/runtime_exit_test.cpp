/*
 * Drives the stop, cancel and reopen functions against a Runtime built in memory, with no helper
 * process behind it. RecordingInput takes the place of the helper's standard input and notes what
 * is sent, while lambdas note exit codes and shown addresses. Tests set the state under the lock,
 * release it, then call the function, which takes the lock itself.
 */
#include "src/private_runtime/runtime_exit.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx {
namespace {

// Writes to a log owned by the test, because a stop destroys this object before the log is
// checked. Closing leaves a marker in the same log, so the order of line and close can be compared
// too.
class RecordingInput : public HelperInput {
 public:
  explicit RecordingInput(std::vector<std::string>* log) : log_(log) {}
  bool write_line(const std::string& line) override {
    log_->push_back(line);
    return true;
  }
  void close() override { log_->push_back("<closed>"); }

 private:
  std::vector<std::string>* log_;
};

TEST(QuitPath, IdleRuntimeExitsAtOnceWithZero) {
  Runtime runtime;
  std::vector<int> exits;
  stop_workspace_and_exit(runtime, [&](int code) { exits.push_back(code); });
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE((*runtime.state.lock())->app_closing);
}

TEST(QuitPath, RunningHelperIsAskedToStopAndExitWaitsForIt) {
  Runtime runtime;
  std::vector<std::string> log;
  {
    auto g = runtime.state.lock();
    (*g)->helper_stdin = std::make_unique<RecordingInput>(&log);
    (*g)->phase = RuntimePhase::kReady;
    (*g)->local_origin = "http://abc.localhost:5000";
    (*g)->lease_deadline = 99;
  }
  std::vector<int> exits;
  stop_workspace_and_exit(runtime, [&](int code) { exits.push_back(code); });
  // No relay runs here, so the exit callback stays uncalled and the request to the helper is all
  // that happens.
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "<closed>"}));
  auto g = runtime.state.lock();
  EXPECT_EQ((*g)->phase, RuntimePhase::kStopping);
  EXPECT_FALSE((*g)->local_origin);
  EXPECT_EQ((*g)->lease_deadline, 0u);
  EXPECT_EQ((*g)->progress["stage"], "Stopping safely");
  EXPECT_FALSE((*g)->helper_stdin);
}

TEST(QuitPath, DamagedLockStillQuits) {
  Runtime runtime;
  // The temporary guard is gone at the end of this statement, and the phase is still idle, so the
  // quit path exits at once.
  runtime.state.lock()->poison();
  std::vector<int> exits;
  stop_workspace_and_exit(runtime, [&](int code) { exits.push_back(code); });
  EXPECT_EQ(exits, std::vector<int>{0});
}

// Replaces these five fields only, so a test can call it again on the same Runtime to move to the
// next situation; progress and lease_deadline keep their values.
void run_helper(Runtime& runtime, std::vector<std::string>* log, RuntimePhase phase,
                std::optional<std::string> workspace, std::optional<std::string> origin,
                std::optional<std::string> pending = std::nullopt) {
  auto g = runtime.state.lock();
  (*g)->helper_stdin = std::make_unique<RecordingInput>(log);
  (*g)->phase = phase;
  (*g)->registered_workspace = std::move(workspace);
  (*g)->local_origin = std::move(origin);
  (*g)->pending_url = std::move(pending);
}

TEST(StopPath, TheWholeStoppingStatusOnceAndASecondStopWritesNothing) {
  Runtime runtime;
  std::vector<std::string> log;
  run_helper(runtime, &log, RuntimePhase::kStarting, std::nullopt, std::nullopt);
  stop_active_workspace(runtime);
  // helper_stdin is already empty and the phase is no longer idle, so this call repeats the state
  // changes without a second line.
  stop_active_workspace(runtime);
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "<closed>"}));
  auto g = runtime.state.lock();
  EXPECT_EQ((*g)->progress,
            (nlohmann::json{{"stage", "Stopping safely"},
                            {"stopping", true},
                            {"detail",
                             "Close any open file picker. Desktop will finish the current "
                             "operation and release the workspace."}}));
  EXPECT_EQ((*g)->phase, RuntimePhase::kStopping);
}

// The refused cases differ from the first by one condition: an origin already set, another name,
// or a lock that cannot be taken.
TEST(StopPath, CancellingAPreparationStopsOnlyThatWorkspaceWhileItStarts) {
  constexpr char kId[] = "2f0c4f6e-61a8-4c4b-9a37-1d2b5a9e7c01";
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    const char* asked;
    bool damaged;
    bool stopped;
  } cases[] = {
      {"starting", std::nullopt, kId, false, true},
      {"already ready", "http://qx-a.localhost:1", kId, false, false},
      {"another workspace", std::nullopt, "other", false, false},
      {"damaged lock", std::nullopt, kId, true, false},
  };
  for (const auto& c : cases) {
    Runtime runtime;
    std::vector<std::string> log;
    run_helper(runtime, &log, c.origin ? RuntimePhase::kReady : RuntimePhase::kStarting, kId,
               c.origin);
    if (c.damaged) runtime.state.lock()->poison();
    EXPECT_EQ(cancel_workspace_preparation(runtime, c.asked), c.stopped) << c.name;
    // A refused cancel must also leave the helper untouched, so the log has to stay empty.
    EXPECT_EQ(!log.empty(), c.stopped) << c.name;
  }
}

TEST(ReopenPath, TheEntryAddressOnceThenTheRegisteredPages) {
  constexpr char kId[] = "2f0c4f6e-61a8-4c4b-9a37-1d2b5a9e7c01";
  const std::string origin = "http://qx-0123456789abcdef0123456789abcdef.localhost:4100";
  std::vector<std::string> shown;
  const auto navigate = [&](const std::string& url) {
    shown.push_back(url);
    return true;
  };
  Runtime runtime;
  std::vector<std::string> log;
  run_helper(runtime, &log, RuntimePhase::kStarting, kId, std::nullopt);
  // Still starting: without local_origin there is no address to open.
  EXPECT_EQ(*reopen_offline_workspace(runtime, kId, navigate, OpenIntent::kOpen), false);

  run_helper(runtime, &log, RuntimePhase::kReady, kId, origin, origin + "/_desktop/abc");
  // The wrong name is turned down before pending_url is touched, so the next call still receives
  // the entry address.
  EXPECT_EQ(*reopen_offline_workspace(runtime, "other", navigate, OpenIntent::kOpen), false);
  EXPECT_EQ(*reopen_offline_workspace(runtime, kId, navigate, OpenIntent::kSettings), true);
  // The entry address is used up by now, so settings lead to /registered/storage and setup to
  // /registered.
  EXPECT_EQ(*reopen_offline_workspace(runtime, kId, navigate, OpenIntent::kSettings), true);
  EXPECT_EQ(*reopen_offline_workspace(runtime, kId, navigate, OpenIntent::kSetup), true);
  EXPECT_EQ(shown,
            (std::vector<std::string>{origin + "/_desktop/abc#desktop-settings",
                                      origin + "/registered/storage", origin + "/registered"}));

  auto refused = reopen_offline_workspace(
      runtime, kId, [](const std::string&) { return false; }, OpenIntent::kOpen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not reopen the offline workspace.");

  // A ready trial is no registered workspace.
  run_helper(runtime, &log, RuntimePhase::kReady, std::nullopt, origin);
  EXPECT_EQ(*reopen_offline_workspace(runtime, kId, navigate, OpenIntent::kOpen), false);

  // Comes last, since lock() yields nothing from here on.
  runtime.state.lock()->poison();
  auto busy = reopen_offline_workspace(runtime, kId, navigate, OpenIntent::kOpen);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Workspace is busy.");
}

}  // namespace
}  // namespace qx
