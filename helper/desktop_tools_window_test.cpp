// The helper's desktop-tool modes as the desktop runs them, on a display and session bus of
// their own: the settings dialog driven from the keyboard, and a notification seen by a test
// notification server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/random_id.h"
#include "platform/window_query.h"
#include "testing/bus_peers.h"
#include "testing/child_process.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The helper runs as a separate process, so the tests find its dialog by this title.
constexpr char kDialogTitle[] = "Quillmar School Desktop settings";

// Gives an empty string for a file that cannot be opened, so a missing file fails a comparison
// with expected text.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls every 25 ms until the dialog is in the wanted state. When waiting for it to be hidden, a
// missing window also counts and gives default facts, so an empty result means only that the time
// ran out. The window is looked up before the clock is checked, so even a zero limit gets one
// look.
std::optional<platform::WindowFacts> dialog_when(bool viewable,
                                                 std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto facts = platform::find_window(kDialogTitle);
    if (facts && facts->viewable == viewable) return facts;
    if (!viewable && !facts) return platform::WindowFacts{};
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(25ms);
  }
}

void keys(std::uint64_t window, const std::string& names) {
  const std::string id = std::to_string(window);
  // The sync option waits until the window has the focus, since keys sent earlier could reach
  // another window. A failed assertion leaves only this function; the calling test goes on.
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " key --delay 50 " + names).c_str()),
            0);
}

class HelperTools : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qx-tools-" + random_guid_hex().value());
    folder_ = base_ / "Desktop";
    fs::create_directories(folder_);
    // The desktop whose life the dialog follows.
    desktop_ =
        std::make_unique<testing::ChildProcess>("/bin/sleep", std::vector<std::string>{"120"});
  }
  void TearDown() override { fs::remove_all(base_); }

  // Starts the helper and returns at once; callers wait for the window themselves.
  std::unique_ptr<testing::ChildProcess> settings(const fs::path& folder) {
    return std::make_unique<testing::ChildProcess>(
        QX_HELPER_EXE, std::vector<std::string>{"desktop-settings", folder.string(),
                                                std::to_string(desktop_->pid())});
  }

  fs::path base_, folder_;
  std::unique_ptr<testing::ChildProcess> desktop_;
};

TEST_F(HelperTools, TheDialogOpensWithTheDefaultsAndSaveWritesTheFileWhole) {
  auto helper = settings(folder_);
  auto shown = dialog_when(true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 520);
  EXPECT_EQ(shown->height, 420);
  EXPECT_EQ(shown->min_width, 480);
  EXPECT_EQ(shown->min_height, 370);
  // The dialog is centred on a display 1280 wide: (1280 - 520) / 2 = 380.
  EXPECT_EQ(shown->x, (1280 - 520) / 2);

  // The picture goes to the build folder because TearDown deletes the temporary one.
  const fs::path out = fs::path(QX_BINARY_DIR) / "test-output";
  fs::create_directories(out);
  std::this_thread::sleep_for(500ms);  // the first paint
  const std::string shot = (out / "settings-dialog.png").string();
  EXPECT_EQ(std::system(("import -window root " + shot + " 2>/dev/null").c_str()), 0) << shot;

  // The focus starts on the tray box: space ticks it, Enter presses "Save settings".
  keys(shown->id, "space Return");
  // The file is read only after the helper has ended, when the save is finished.
  EXPECT_EQ(helper->wait(10s), 0);
  EXPECT_EQ(read(folder_ / "preferences.json"), R"({"tray":true,"notifications":true})");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"preferences.json"}) << "no temporary file is left";

  // The next dialog starts from the saved choices: the tray box is ticked, space clears it.
  helper = settings(folder_);
  // Both dialogs carry the same title, so the first helper must have ended before this search.
  shown = dialog_when(true);
  ASSERT_TRUE(shown);
  // Starting from two ticked boxes, the first space clears the tray, Tab moves to notifications,
  // the second space clears that, and Return saves.
  keys(shown->id, "space Tab space Return");
  EXPECT_EQ(helper->wait(10s), 0);
  EXPECT_EQ(read(folder_ / "preferences.json"), R"({"tray":false,"notifications":false})");
}

TEST_F(HelperTools, AFileItCannotReadIsReplacedOnlyBySave) {
  // The number 1 is not a boolean, and that spoils the whole file: the valid notifications value
  // of false is dropped too, as the last check shows.
  std::ofstream(folder_ / "preferences.json") << R"({"tray":1,"notifications":false})";
  auto helper = settings(folder_);
  auto shown = dialog_when(true);
  ASSERT_TRUE(shown);
  // Closing the window is not a save, so the unusable file has to stay as it was.
  ASSERT_TRUE(platform::request_close(shown->id));
  EXPECT_EQ(helper->wait(10s), 0);
  EXPECT_EQ(read(folder_ / "preferences.json"), R"({"tray":1,"notifications":false})");

  helper = settings(folder_);
  shown = dialog_when(true);
  ASSERT_TRUE(shown);
  // Return alone saves the untouched defaults: tray off, notifications on.
  keys(shown->id, "Return");
  EXPECT_EQ(helper->wait(10s), 0);
  EXPECT_EQ(read(folder_ / "preferences.json"), R"({"tray":false,"notifications":true})");
}

TEST_F(HelperTools, TheDialogClosesWithoutSavingWhenTheDesktopEnds) {
  auto helper = settings(folder_);
  ASSERT_TRUE(dialog_when(true));
  const auto ended = std::chrono::steady_clock::now();
  desktop_->terminate();
  EXPECT_EQ(helper->wait(5s), 0);
  // The dialog has to notice the end of the process by itself, as nothing else tells the helper to
  // stop.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 1500ms);
  EXPECT_FALSE(platform::find_window(kDialogTitle));
  EXPECT_FALSE(fs::exists(folder_ / "preferences.json"));
}

// A save that fails shows its message box over the dialog; when the desktop ends meanwhile,
// the box goes with the dialog instead of holding the helper until someone presses OK.
TEST_F(HelperTools, TheSaveFailureMessageEndsWithTheDesktop) {
  auto helper = settings(folder_);
  auto shown = dialog_when(true);
  ASSERT_TRUE(shown);
  // The folder passed the checks when the dialog opened; removing it now makes the later save
  // fail.
  fs::remove_all(folder_);
  // Other windows may match the same query, so the box is recognised by a rise above this count,
  // which must be taken before the key press.
  const int before = platform::count_windows_titled("");
  keys(shown->id, "Return");
  const auto box_shown = [&] {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (platform::count_windows_titled("") > before) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  ASSERT_TRUE(box_shown()) << "no message box for the failed save";
  const auto ended = std::chrono::steady_clock::now();
  // The box is still open here, and nobody presses its button.
  desktop_->terminate();
  EXPECT_EQ(helper->wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 1500ms);
  EXPECT_FALSE(platform::find_window(kDialogTitle));
  // Other matching windows may have closed meanwhile, so a lower count is accepted.
  EXPECT_LE(platform::count_windows_titled(""), before);
}

TEST_F(HelperTools, ALinkAtTheFileOrItsFolderKeepsTheDialogClosed) {
  std::ofstream(base_ / "elsewhere.json") << R"({"tray":true,"notifications":true})";
  fs::create_symlink(base_ / "elsewhere.json", folder_ / "preferences.json");
  fs::create_symlink(folder_, base_ / "linked");
  // The first folder is real but holds a linked file; the second is itself a link. Both must end
  // with the same error line and exit code 1.
  for (const fs::path& folder : {folder_, base_ / "linked"}) {
    auto helper = settings(folder);
    EXPECT_EQ(
        helper->read_line(10s),
        R"({"stage":"Attention required","detail":"A runtime path is linked to another location."})"
        "\r");
    EXPECT_EQ(helper->wait(10s), 1);
    EXPECT_FALSE(platform::find_window(kDialogTitle)) << folder;
  }
  EXPECT_EQ(read(base_ / "elsewhere.json"), R"({"tray":true,"notifications":true})");
}

TEST_F(HelperTools, NotifyShowsTheKindsTextForAboutFiveSeconds) {
  // The server has to own its bus name before the helper starts, or the helper would find no
  // notification service.
  testing::NotificationServer server;
  ASSERT_TRUE(server.owned());
  const auto started = std::chrono::steady_clock::now();
  testing::ChildProcess helper(QX_HELPER_EXE, {"notify", "prepared"});
  EXPECT_EQ(helper.wait(15s), 0);
  const auto lasted = std::chrono::steady_clock::now() - started;
  // The lower bound is the 5000 ms that run_notify asks for; the upper one leaves three seconds
  // for starting and ending the process.
  EXPECT_GE(lasted, 5s);
  EXPECT_LT(lasted, 8s);
  ASSERT_EQ(server.shown().size(), 1u);
  EXPECT_EQ(server.shown()[0].summary, "Quillmar School Desktop");
  EXPECT_EQ(server.shown()[0].body, "Your offline workspace is ready.");
  EXPECT_EQ(server.closed(), 1);

  // The capital letter makes this an unknown kind, so the helper prints nothing, shows nothing and
  // reports only through its exit code.
  testing::ChildProcess unknown(QX_HELPER_EXE, {"notify", "Prepared"});
  EXPECT_EQ(unknown.wait(15s), 1);
  EXPECT_EQ(unknown.read_line(100ms).value_or(""), "");
  EXPECT_EQ(server.shown().size(), 1u);
}

}  // namespace
}  // namespace qx
