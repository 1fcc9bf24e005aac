// The desktop with real desktop peers from Debian's packages on the test's own display and
// bus: xfce4-panel's status tray shows the tray item, and its clicks reach the desktop the way
// a user's do; dunst shows the desktop's notifications. The fakes of bus_peers.h stay for what
// a real peer will not do (refuse an item, never answer).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/window_query.h"
#include "src/private_runtime/runtime_state.h"
#include "src/productivity/notifications.h"
#include "src/productivity/tools_state.h"
#include "testing/child_process.h"
#include "testing/desktop_peers.h"
#include "testing/user_home.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "Quillmar School Desktop";
const std::string kProbe = std::string(QX_BINARY_DIR) + "/testing/qx_desktop_probe";
// The panel's strip along the top of the 1280-pixel-wide screen.
constexpr int kStripWidth = 1280;
constexpr int kStripHeight = 32;

std::optional<platform::WindowFacts> window_when(bool viewable) {
  for (int i = 0; i < 400; ++i) {
    auto facts = platform::find_window(kTitle);
    if (facts && facts->viewable == viewable) return facts;
    std::this_thread::sleep_for(25ms);
  }
  return std::nullopt;
}

struct Box {
  int left = kStripWidth, top = kStripHeight, right = -1, bottom = -1;
  bool empty() const { return right < left; }
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

// The pixels of the strip that differ from `before`.
Box changed(const std::string& before, const std::string& after) {
  Box box;
  if (before.size() != after.size()) return box;
  for (int y = 0; y < kStripHeight; ++y)
    for (int x = 0; x < kStripWidth; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * kStripWidth + x) * 3;
      if (before.compare(at, 3, after, at, 3) == 0) continue;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
    }
  return box;
}

void click(int x, int y, int button) {
  ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                         " click " + std::to_string(button))
                            .c_str()),
            0);
}
void keys(const std::string& names) {
  ASSERT_EQ(std::system(("xdotool key --delay 150 " + names).c_str()), 0);
}

TEST(DesktopPeers, APanelsStatusTrayDrawsTheItemAndItsClicksReachTheDesktop) {
  testing::UserHome user;
  const fs::path folder = user.path() / "data" / "QuillmarSchool" / "Desktop2" / "Desktop";
  fs::create_directories(folder);
  std::ofstream(folder / "preferences.json") << R"({"tray":true,"notifications":true})";

  testing::TrayPanel panel(user.path() / "panel");
  ASSERT_TRUE(panel.ready(20s));
  const std::string before = testing::screen_pixels(0, 0, kStripWidth, kStripHeight);
  ASSERT_FALSE(before.empty());

  testing::ChildProcess desktop(kProbe, {}, user.environment());
  ASSERT_TRUE(desktop.wait_for_line("load-finished quillmar://localhost/", 30s));
  ASSERT_TRUE(panel.wait_for_item(30s));
  ASSERT_EQ(panel.items().size(), 1u);

  // The icon appears in the panel: the one place of the strip that changed.
  Box icon;
  for (int i = 0; i < 100 && icon.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    icon = changed(before, testing::screen_pixels(0, 0, kStripWidth, kStripHeight));
  }
  const fs::path out = fs::path(QX_BINARY_DIR) / "test-output";
  fs::create_directories(out);
  std::system(("import -window root -crop 1280x32+0+0 +repage " +
               (out / "tray-panel.png").string() + " 2>/dev/null")
                  .c_str());
  ASSERT_FALSE(icon.empty()) << "the tray item is not drawn; see test-output/tray-panel.png";
  EXPECT_GE(icon.width(), 12);
  EXPECT_LE(icon.width(), 32);
  EXPECT_GE(icon.height(), 12);
  const int x = (icon.left + icon.right) / 2, y = (icon.top + icon.bottom) / 2;

  // Closed to the tray, a left click on the icon shows the window again; a middle click does
  // not.
  auto shown = window_when(true);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(platform::request_close(shown->id));
  ASSERT_TRUE(window_when(false));
  click(x, y, 2);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(platform::find_window(kTitle)->viewable) << "the middle button does nothing";
  click(x, y, 1);
  ASSERT_TRUE(window_when(true)) << "a left click shows the hidden window";

  // A right click opens the menu and leaves the window hidden; its first entry,
  // "Open Quillmar School", shows it.
  ASSERT_TRUE(platform::request_close(shown->id));
  ASSERT_TRUE(window_when(false));
  click(x, y, 3);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(platform::find_window(kTitle)->viewable) << "the right button only opens the menu";
  keys("Down Return");
  ASSERT_TRUE(window_when(true)) << "\"Open Quillmar School\" shows the window";

  // The menu's last entry, "Exit Quillmar School", ends the program; nothing was running.
  click(x, y, 3);
  std::this_thread::sleep_for(1s);
  keys("Down Down Down Down Down Return");
  EXPECT_EQ(desktop.wait(15s), 0);
  for (int i = 0; i < 100 && !panel.items().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(panel.items().empty()) << "the panel lets the ended program's item go";
}

TEST(DesktopPeers, ARealNotificationDaemonShowsTheDesktopsNotifications) {
  testing::UserHome user;
  testing::NotificationDaemon daemon(user.path() / "dunst");
  ASSERT_TRUE(daemon.ready(15s));
  ::setenv("XDG_DATA_HOME", (user.path() / "data").c_str(), 1);
  Application app{{}};
  app.states().manage<Runtime>();
  app.states().manage<Tools>();

  const std::map<std::string, std::string> bodies = {
      {"update", "A desktop update is available."},
      {"download", "Verified components are ready."},
      {"prepared", "Your offline workspace is ready."},
      {"attention", "Workspace synchronisation needs attention."},
      {"pending", "Changes are waiting to synchronise."},
      {"expiry", "Reconnect soon to renew offline access."},
      {"approval", "Your device connection was approved."},
      {"backup", "Your recovery backup was verified."},
      {"recovery", "Workspace recovery completed."},
  };
  for (const auto& [kind, body] : bodies) notify_desktop(app, kind);
  // The same kind again within the half hour is not shown.
  notify_desktop(app, "update");
  ASSERT_TRUE(daemon.wait_for(bodies.size(), 60s));
  std::this_thread::sleep_for(1500ms);
  const auto shown = daemon.shown();
  ASSERT_EQ(shown.size(), bodies.size());
  std::set<std::string> seen;
  for (const auto& note : shown) {
    EXPECT_EQ(note.summary, "Quillmar School Desktop");
    EXPECT_EQ(note.app_name, "Quillmar School Desktop");
    EXPECT_EQ(note.urgency, "NORMAL");
    seen.insert(note.body);
  }
  std::set<std::string> expected;
  for (const auto& [kind, body] : bodies) expected.insert(body);
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace qx
