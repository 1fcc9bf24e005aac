// Desktop notifications end to end on a private session bus: the desktop's throttle and
// preference, the staged runtime helper, and a notification server that records what it is
// asked to show.
#include "src/productivity/notifications.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "src/private_runtime/runtime_state.h"
#include "src/productivity/preferences.h"
#include "src/productivity/tools_state.h"
#include "testing/bus_peers.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-notify-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
    app_.states().manage<Runtime>();
    tools_ = &app_.states().manage<Tools>();
    tools_->now = [this] { return now_; };
    ASSERT_TRUE(server_.owned());
  }
  void TearDown() override { fs::remove_all(home_); }

  void set_preferences(const std::string& text) {
    const fs::path folder = home_ / "QuillmarSchool" / "Desktop2" / "Desktop";
    fs::create_directories(folder);
    std::ofstream(folder / "preferences.json") << text;
  }
  // No further notification arrives within a while.
  void expect_no_more_than(std::size_t count) {
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(server_.shown().size(), count);
  }

  fs::path home_;
  Application app_{{}};
  Tools* tools_ = nullptr;
  Tools::Clock::time_point now_ = Tools::Clock::now();
  testing::NotificationServer server_;
};

TEST_F(Notifications, ShowTheKindsTextUnderTheProductTitleOncePerHalfHour) {
  notify_desktop(app_, "prepared");
  ASSERT_TRUE(server_.wait_for(1, 15s));
  auto shown = server_.shown().front();
  EXPECT_EQ(shown.summary, "Quillmar School Desktop");
  EXPECT_EQ(shown.body, "Your offline workspace is ready.");
  EXPECT_EQ(shown.timeout, 4000);

  // The same kind within 1,800 seconds is not sent; another kind is.
  now_ += 10s;
  notify_desktop(app_, "prepared");
  now_ += 1789s;  // 1,799 seconds after the first
  notify_desktop(app_, "prepared");
  notify_desktop(app_, "backup");
  ASSERT_TRUE(server_.wait_for(2, 15s));
  EXPECT_EQ(server_.shown()[1].body, "Your recovery backup was verified.");
  expect_no_more_than(2);

  now_ += 1s;  // 1,800 seconds after the first
  notify_desktop(app_, "prepared");
  ASSERT_TRUE(server_.wait_for(3, 15s));
  EXPECT_EQ(server_.shown()[2].body, "Your offline workspace is ready.");
  // The helper withdraws each one after about five seconds.
  for (int i = 0; i < 100 && server_.closed() < 3; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.closed(), 3);
}

TEST_F(Notifications, UnknownKindsAndTheOffPreferenceShowAndRecordNothing) {
  for (const char* kind : {"Prepared", "PREPARED", "party", ""}) notify_desktop(app_, kind);
  set_preferences(R"({"tray":false,"notifications":false})");
  notify_desktop(app_, "update");
  expect_no_more_than(0);
  EXPECT_TRUE((*tools_->last_shown.lock())->empty());

  // Turned on again: the next request is shown at once.
  set_preferences(R"({"tray":false,"notifications":true})");
  notify_desktop(app_, "update");
  ASSERT_TRUE(server_.wait_for(1, 15s));
  EXPECT_EQ(server_.shown()[0].body, "A desktop update is available.");
}

TEST_F(Notifications, AnUnusableFileMeansNotificationsOn) {
  set_preferences("\xEF\xBB\xBF{\"tray\":true,\"notifications\":false}");
  EXPECT_EQ(read_desktop_preferences(), (Options{false, true}));
  notify_desktop(app_, "expiry");
  ASSERT_TRUE(server_.wait_for(1, 15s));
}

TEST_F(Notifications, WithoutTheToolsOrAUserFolderNothingIsShown) {
  Application bare{{}};
  bare.states().manage<Runtime>();
  notify_desktop(bare, "update");
  // No local data folder: the kind is recorded and throttled, but no helper can be staged.
  ::unsetenv("XDG_DATA_HOME");
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  notify_desktop(app_, "approval");
  expect_no_more_than(0);
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ((*tools_->last_shown.lock())->count("approval"), 1u);
}

}  // namespace
}  // namespace qx
