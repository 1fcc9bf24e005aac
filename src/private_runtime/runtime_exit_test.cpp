#include "src/private_runtime/runtime_exit.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx {
namespace {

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
  runtime.state.lock()->poison();
  std::vector<int> exits;
  stop_workspace_and_exit(runtime, [&](int code) { exits.push_back(code); });
  EXPECT_EQ(exits, std::vector<int>{0});
}

}  // namespace
}  // namespace qx
