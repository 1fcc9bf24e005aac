// The Updates window as the desktop opens it, on a display of its own, against the signed
// test feed: it checks at once, downloads from the keyboard with progress, and closes when
// its desktop goes away. Screenshots go to <build>/test-output/.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/random_id.h"
#include "helper/updates/installer_identity.h"
#include "platform/window_query.h"
#include "testing/child_process.h"
#include "testing/helper_run.h"
#include "testing/test_feed.h"
#include "testing/window_capture.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTitle[] = "Quillmar School Desktop | Updates";

std::optional<platform::WindowFacts> window_when(bool viewable, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto facts = platform::find_window(kTitle);
    if (facts && facts->viewable == viewable) return facts;
    if (!viewable && !facts) return platform::WindowFacts{};
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(25ms);
  }
}

// The next line that contains `text`, skipping others.
std::optional<std::string> line_with(testing::HelperRun& run, const std::string& text) {
  while (auto line = run.line(60s))
    if (line->find(text) != std::string::npos) return line;
  return std::nullopt;
}

TEST(UpdatesWindow, ChecksAtOnceDownloadsWithProgressAndClosesWithItsDesktop) {
  const fs::path base = fs::temp_directory_path() / ("qx-window-" + random_guid_hex().value());
  const fs::path root = base / "Desktop2";
  auto feed = testing::build_test_feed(base / "feed");
  testing::publish_desktop_release(
      feed, "2.1.9-alpha.1", testing::identity_elf(helper::kProductName, "2.1.9-alpha.1", 3000000));
  testing::FeedServer server(feed.dir);
  const std::string digest = feed.catalog["application"]["sha256"];
  server.fault({{"path", "desktop-" + digest}, {"mode", "drip"}, {"rate", 65536}});
  testing::ChildProcess desktop("/bin/sleep", {"300"});

  testing::HelperRun run(
      QX_HELPER_EXE,
      {root.string(), "development", testing::feed_signer_pin(), server.loopback_url(),
       "update-center"},
      {}, {"QX_DESKTOP_VERSION=2.1.8-alpha.1", "QX_DESKTOP_PID=" + std::to_string(desktop.pid())});
  auto shown = window_when(true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 720);
  EXPECT_EQ(shown->height, 590);
  // At least 610 × 525, more when this display's fonts need it, never more than the size.
  EXPECT_GE(shown->min_width, 610);
  EXPECT_LE(shown->min_width, 720);
  EXPECT_GE(shown->min_height, 525);
  EXPECT_LE(shown->min_height, 590);

  auto offered = line_with(run, "Updates available");
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered,
            "{\"stage\":\"Updates available \u00B7 Desktop 2.1.9-alpha.1\",\"notify\":true}");
  const fs::path out = fs::path(QX_BINARY_DIR) / "test-output";
  std::this_thread::sleep_for(500ms);
  testing::capture_window(kTitle, out / "updates-window-available.png");

  // The first button in the focus chain is "Download update".
  const std::string id = std::to_string(shown->id);
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " key --delay 80 Tab space").c_str()),
            0);
  ASSERT_TRUE(line_with(run, "Downloading required components"));
  std::this_thread::sleep_for(1500ms);
  testing::capture_window(kTitle, out / "updates-window-downloading.png");
  auto ready = line_with(run, "Verified update ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready,
            "{\"stage\":\"Verified update ready \u00B7 Restart Desktop to install the "
            "application.\",\"notify\":true}");
  std::this_thread::sleep_for(500ms);
  testing::capture_window(kTitle, out / "updates-window-ready.png");
  EXPECT_TRUE(fs::exists(root / "Updates" / "development" / "staged.json"));

  // The desktop goes away: its end of the pipe closes and the idle window closes itself.
  run.close_input();
  EXPECT_TRUE(window_when(false));
  EXPECT_EQ(run.wait(), 0);
  fs::remove_all(base);
}

TEST(UpdatesWindow, RefusesToOpenWithoutItsDesktop) {
  for (const std::string& pid : {std::string("QX_DESKTOP_PID=abc"), std::string("QX_UNUSED=1")}) {
    testing::HelperRun run(QX_HELPER_EXE,
                           {"/tmp/qx-no-root-" + random_guid_hex().value(), "development",
                            std::string(64, 'A'), "http://127.0.0.1:9/feed", "update-center"},
                           {}, {pid});
    EXPECT_EQ(
        run.all_lines(),
        std::vector<std::string>{
            R"({"stage":"Attention required","detail":"Desktop Updates must be opened from Desktop."})"});
    EXPECT_EQ(run.wait(), 1);
  }
}

}  // namespace
}  // namespace qx
