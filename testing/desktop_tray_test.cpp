// The desktop's tray, menu bar and closing, seen from outside as a tray host and the window
// system see them: a StatusNotifier watcher on the test's private session bus reads the tray
// item and its menu and clicks its entries; keys reach the focused web view.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/window_query.h"
#include "testing/bus_peers.h"
#include "testing/child_process.h"
#include "testing/user_home.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "Quillmar School Desktop";
constexpr char kDialogTitle[] = "Quillmar School Desktop settings";
const std::string kDesktop = std::string(QX_BINARY_DIR) + "/src/QuillmarSchoolDesktop";
const std::string kProbe = std::string(QX_BINARY_DIR) + "/testing/qx_desktop_probe";

std::optional<platform::WindowFacts> window_when(
    const char* title, const std::function<bool(const platform::WindowFacts&)>& ok) {
  for (int i = 0; i < 400; ++i) {
    auto facts = platform::find_window(title);
    if (facts && ok(*facts)) return facts;
    std::this_thread::sleep_for(25ms);
  }
  return std::nullopt;
}
bool viewable(const platform::WindowFacts& f) {
  return f.viewable;
}
bool hidden(const platform::WindowFacts& f) {
  return !f.viewable;
}

class DesktopTray : public ::testing::Test {
 protected:
  void set_tray(bool on) {
    const fs::path folder = user_.path() / "data" / "QuillmarSchool" / "Desktop2" / "Desktop";
    fs::create_directories(folder);
    std::ofstream(folder / "preferences.json") << (on ? R"({"tray":true,"notifications":true})"
                                                      : R"({"tray":false,"notifications":true})");
  }
  std::unique_ptr<testing::ChildProcess> start(const std::string& program,
                                               std::vector<std::string> args = {}) {
    return std::make_unique<testing::ChildProcess>(program, args, user_.environment());
  }
  std::unique_ptr<testing::ChildProcess> start_first(std::vector<std::string> args = {}) {
    auto first = start(kProbe, std::move(args));
    EXPECT_TRUE(first->wait_for_line("load-finished quillmar://localhost/", 30s));
    return first;
  }
  static void keys(std::uint64_t window, const std::string& names) {
    const std::string id = std::to_string(window);
    // A click into the page first: the web view has the focus when the keys arrive.
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " mousemove --window " + id +
                           " 10 700 click 1 sleep 0.3 key --delay 100 " + names)
                              .c_str()),
              0);
  }
  int entry_id(const std::string& item, const std::string& label) {
    for (const auto& entry : watcher_->menu(item))
      if (entry.label == label) return entry.id;
    return -1;
  }

  testing::UserHome user_;
  std::unique_ptr<testing::StatusNotifierWatcher> watcher_ =
      std::make_unique<testing::StatusNotifierWatcher>();
};

TEST_F(DesktopTray, TheTrayItemAndItsMenuReachTheTrayHost) {
  ASSERT_TRUE(watcher_->owned());
  auto first = start_first();
  ASSERT_TRUE(watcher_->wait_for_item(30s));
  const std::string item = watcher_->items().front();
  EXPECT_EQ(watcher_->item_property(item, "Id"), "quillmar-school-v2");
  EXPECT_EQ(watcher_->item_property(item, "Title"), "Quillmar School Desktop");
  EXPECT_EQ(watcher_->item_property(item, "IconName"), "quillmar-school-v2");
  const auto theme = watcher_->item_property(item, "IconThemePath");
  ASSERT_TRUE(theme);
  EXPECT_TRUE(fs::is_regular_file(fs::path(*theme) / "quillmar-school-v2.png")) << *theme;
  EXPECT_TRUE(theme->starts_with((user_.path() / "run").string())) << *theme;

  std::vector<std::string> labels;
  for (const auto& entry : watcher_->menu(item)) labels.push_back(entry.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Quillmar School", "Synchronise now",
                                              "Check for updates\u2026", "Desktop settings\u2026",
                                              "Exit Quillmar School"}));

  // "Exit Quillmar School" ends the program; nothing was running.
  ASSERT_TRUE(watcher_->click(item, entry_id(item, "Exit Quillmar School")));
  EXPECT_EQ(first->wait(15s), 0);
}

TEST_F(DesktopTray, AHostThatTurnsTheFirstOffersDownStillGetsTheItem) {
  // Two refusals: the item is offered a third time, and only once taken is it listed.
  watcher_.reset();
  watcher_ = std::make_unique<testing::StatusNotifierWatcher>(2);
  ASSERT_TRUE(watcher_->owned());
  auto first = start_first();
  ASSERT_TRUE(watcher_->wait_for_item(30s));
  std::this_thread::sleep_for(4s);
  ASSERT_EQ(watcher_->items().size(), 1u) << "one item, offered again only while not taken";
  const std::string item = watcher_->items().front();
  ASSERT_TRUE(watcher_->click(item, entry_id(item, "Exit Quillmar School")));
  EXPECT_EQ(first->wait(15s), 0);
}

TEST_F(DesktopTray, ClosingToTheTrayHidesTheWindowAndASecondStartOrTheTrayBringsItBack) {
  set_tray(true);
  auto first = start_first();
  ASSERT_TRUE(watcher_->wait_for_item(30s));
  const std::string item = watcher_->items().front();
  auto shown = window_when(kTitle, viewable);
  ASSERT_TRUE(shown);

  ASSERT_TRUE(platform::request_close(shown->id));
  ASSERT_TRUE(window_when(kTitle, hidden));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(first->wait(0ms)) << "the program runs on with its tray";
  EXPECT_FALSE(platform::find_window(kTitle)->viewable);

  auto second = start(kDesktop);
  EXPECT_EQ(second->wait(15s), 0);
  ASSERT_TRUE(window_when(kTitle, viewable));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(platform::find_window(kTitle)->viewable) << "GTK keeps the window it was asked for";

  // Hidden again, the tray's "Open Quillmar School" shows it.
  ASSERT_TRUE(platform::request_close(shown->id));
  ASSERT_TRUE(window_when(kTitle, hidden));
  ASSERT_TRUE(watcher_->click(item, entry_id(item, "Open Quillmar School")));
  ASSERT_TRUE(window_when(kTitle, viewable));

  // Hidden again, a left click on the icon (the host's activation) shows it.
  ASSERT_TRUE(platform::request_close(shown->id));
  ASSERT_TRUE(window_when(kTitle, hidden));
  ASSERT_TRUE(watcher_->activate(item));
  ASSERT_TRUE(window_when(kTitle, viewable));

  // Switched off in the file, the next close quits without a restart.
  set_tray(false);
  ASSERT_TRUE(platform::request_close(shown->id));
  EXPECT_EQ(first->wait(15s), 0);
}

TEST_F(DesktopTray, WhereTheHostDrawsNoMenuTheItemOpensItsOwn) {
  set_tray(true);
  auto first = start_first();
  ASSERT_TRUE(watcher_->wait_for_item(30s));
  const std::string item = watcher_->items().front();
  auto shown = window_when(kTitle, viewable);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(platform::request_close(shown->id));
  ASSERT_TRUE(window_when(kTitle, hidden));

  // The menu opens at the pointer and leaves the window hidden; its first entry shows it.
  ASSERT_TRUE(watcher_->context_menu(item));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(platform::find_window(kTitle)->viewable);
  ASSERT_EQ(std::system("xdotool key --delay 150 Down Return"), 0);
  ASSERT_TRUE(window_when(kTitle, viewable));

  // Its last entry ends the program.
  ASSERT_TRUE(watcher_->context_menu(item));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(std::system("xdotool key --delay 150 Down Down Down Down Down Return"), 0);
  EXPECT_EQ(first->wait(15s), 0);
}

TEST_F(DesktopTray, WithoutATrayHostClosingMinimisesAndTheWindowStaysReachable) {
  set_tray(true);
  // The test's watcher is gone before the desktop starts: no host takes the item.
  watcher_.reset();
  auto first = start_first();
  auto shown = window_when(kTitle, viewable);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(platform::request_close(shown->id));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(first->wait(0ms));
  // No window manager here to minimise it: it stays on screen.
  EXPECT_TRUE(platform::find_window(kTitle)->viewable);
}

TEST_F(DesktopTray, ATrayHostThatStartsLaterOrAgainGetsTheItem) {
  set_tray(true);
  watcher_.reset();
  auto first = start_first();
  auto shown = window_when(kTitle, viewable);
  ASSERT_TRUE(shown);
  std::this_thread::sleep_for(1s);

  // A panel started after the desktop, then restarted: each new host is offered the item.
  for (int round = 0; round < 2; ++round) {
    watcher_ = std::make_unique<testing::StatusNotifierWatcher>();
    ASSERT_TRUE(watcher_->owned());
    ASSERT_TRUE(watcher_->wait_for_item(15s)) << round;
    EXPECT_EQ(watcher_->items().size(), 1u);
    watcher_.reset();
  }
  watcher_ = std::make_unique<testing::StatusNotifierWatcher>();
  ASSERT_TRUE(watcher_->wait_for_item(15s));
  // Taken by a host, the item counts as shown: closing hides the window to it.
  ASSERT_TRUE(platform::request_close(shown->id));
  ASSERT_TRUE(window_when(kTitle, hidden));
  ASSERT_TRUE(watcher_->activate(watcher_->items().front()));
  ASSERT_TRUE(window_when(kTitle, viewable));
}

TEST_F(DesktopTray, ClosingWithTheTrayOffQuits) {
  set_tray(false);
  auto first = start_first();
  ASSERT_TRUE(watcher_->wait_for_item(30s));
  auto shown = window_when(kTitle, viewable);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(platform::request_close(shown->id));
  EXPECT_EQ(first->wait(15s), 0);
}

TEST_F(DesktopTray, ProfileRemovalBuildsNoTray) {
  auto run = start(kDesktop, {"--uninstall-online-profile"});
  EXPECT_EQ(run->wait(15s), 0);
  EXPECT_TRUE(watcher_->items().empty());
}

TEST_F(DesktopTray, TheMenuBarsKeysWorkWhileTheWebViewHasTheFocus) {
  auto first = start_first();
  auto shown = window_when(kTitle, viewable);
  ASSERT_TRUE(shown);

  // Ctrl+, on the welcome page opens the preferences dialog, once.
  keys(shown->id, "ctrl+comma ctrl+comma");
  auto dialog = window_when(kDialogTitle, viewable);
  ASSERT_TRUE(dialog);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(platform::count_windows_titled(kDialogTitle), 1);
  ASSERT_TRUE(platform::request_close(dialog->id));
  ASSERT_TRUE(window_when(kDialogTitle, hidden) || !platform::find_window(kDialogTitle));

  // F5 does nothing on the welcome page: it is not a page that page actions accept.
  keys(shown->id, "F5");
  EXPECT_FALSE(first->wait_for_line("load-finished", 1500ms));

  // Ctrl+P opens the web view's print dialog.
  keys(shown->id, "ctrl+p");
  auto print = window_when("Print", viewable);
  ASSERT_TRUE(print);
  ASSERT_TRUE(platform::request_close(print->id));
  ASSERT_FALSE(first->wait(1s)) << "the program still runs";
}

}  // namespace
}  // namespace qx
