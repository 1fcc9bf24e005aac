// Desktop settings in the desktop's real window, with its real helper: the storage rows that
// the page shows are measured again here from the disk, a clean-up the helper refuses keeps
// them, and one it performs leaves the component folders empty. Screenshots of the view are
// written to test-output/ for people to look at.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "config/build_settings.h"
#include "testing/child_process.h"
#include "testing/helper_run.h"
#include "testing/test_feed.h"
#include "testing/user_home.h"
#include "testing/window_capture.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "Quillmar School Desktop";
const std::string kProbe = std::string(QX_BINARY_DIR) + "/testing/qx_trial_probe";

constexpr char kPrelude[] =
    "const until = async (test, ms = 30000) => { const end = Date.now() + ms;"
    "  while (!test() && Date.now() < end) await new Promise(r => setTimeout(r, 25));"
    "  return test(); };"
    "const button = text => [...document.querySelectorAll('button')]"
    "  .find(b => b.textContent === text);"
    "const storage = () => [...document.querySelectorAll('summary')]"
    "  .find(s => s.textContent === 'Storage and offline data')?.parentElement;"
    "const loading = () => [...storage().querySelectorAll('[role=status]')]"
    "  .some(p => p.textContent === 'Checking local storage…');"
    "const view = () => ({ rows: [...storage().querySelectorAll(':scope > p')]"
    "  .map(p => p.textContent).filter(t => t.endsWith(' MiB')),"
    "  alert: document.querySelector('[role=alert]')?.textContent ?? null,"
    "  remove: button('Remove unused runtime components')?.disabled === false });"
    "const painted = () => new Promise(r => requestAnimationFrame(() => "
    "requestAnimationFrame(r)));";

// The plain sum of the file lengths below `path`, as the inventory counts it.
std::uintmax_t tree_size(const fs::path& path) {
  if (!fs::is_directory(fs::symlink_status(path))) return fs::file_size(path);
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(path))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// "<name> · <MiB with one decimal> MiB", rounded as the page rounds.
std::string row_text(const std::string& name, std::uintmax_t bytes) {
  const std::uintmax_t tenths = (bytes * 10 + 524288) / 1048576;
  return name + " · " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// What the page must show, read from the disk in the folders' own listing order.
nlohmann::json rows_on_disk(const fs::path& root) {
  nlohmann::json rows = nlohmann::json::array();
  const std::pair<const char*, const char*> categories[] = {
      {"Workspaces", "Local trial"}, {"Registered", "Protected personal workspace"}};
  for (const auto& [folder, name] : categories)
    if (fs::exists(root / folder))
      for (const auto& e : fs::directory_iterator(root / folder))
        rows.push_back(row_text(name, tree_size(e.path())));
  if (fs::exists(root / "Runtime" / "stable"))
    for (const auto& e : fs::directory_iterator(root / "Runtime" / "stable")) {
      const std::string n = e.path().filename().string();
      if (n == "portal" || n == "backend" || n == "postgres")
        rows.push_back(row_text(n, tree_size(e.path())));
    }
  return rows;
}

class SettingsViewWindow : public ::testing::Test {
 protected:
  void TearDown() override {
    to_page_.close();
    desktop_.reset();
  }

  void start_desktop() {
    const fs::path fifo = home_ / "scripts";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto env = user_.environment();
    env["QX_PROBE_SCRIPTS"] = fifo.string();
    desktop_ = std::make_unique<testing::ChildProcess>(kProbe, std::vector<std::string>{}, env);
    ASSERT_TRUE(desktop_->wait_for_line("load-finished quillmar://localhost/", 30s));
    to_page_.open(fifo);
    ASSERT_TRUE(to_page_.is_open());
  }

  nlohmann::json run_in_page(const std::string& body) {
    to_page_ << kPrelude << body << std::endl;
    auto line = desktop_->wait_for_line("script", 60s);
    if (!line || !line->starts_with("script ")) return "<no answer>";
    return nlohmann::json::parse(line->substr(7), nullptr, false);
  }

  // Waits until the storage rows have loaded after `action`, lets them reach the screen and
  // describes the view.
  nlohmann::json after(const std::string& action) {
    return run_in_page(action +
                       "await until(loading, 3000);"
                       "await until(() => !loading()); await painted(); return view();");
  }

  // Scrolls the storage section's end (the error under it, when there is one) into the window
  // and saves what the window shows.
  void capture(const std::string& name) {
    run_in_page(
        "(document.querySelector('[role=alert]') ?? button('Remove unused runtime components'))"
        "  .scrollIntoView({ block: 'end' }); await painted(); return 0;");
    testing::capture_window(
        kTitle, fs::path(QX_BINARY_DIR) / "test-output" / ("settings-view-" + name + ".png"));
  }

  testing::UserHome user_;
  const fs::path& home_ = user_.path();
  const fs::path root_ = home_ / "data" / "QuillmarSchool" / "Desktop2";
  std::unique_ptr<testing::ChildProcess> desktop_;
  std::ofstream to_page_;
};

TEST_F(SettingsViewWindow, StorageRowsMatchTheDiskBeforeAndAfterTheCleanUp) {
  // Components installed from the signed feed, and a local trial folder of 1.5 MiB.
  // Signed by the build's own test signer, the one whose pin the desktop carries.
  auto feed = testing::build_test_feed(home_ / "feed", false, "stable");
  feed.publish(feed.catalog, {std::string(QX_BINARY_DIR) + "/test-signer/signer"});
  {
    testing::HelperRun prepare(
        QX_HELPER_EXE,
        {root_.string(), "stable", build::kSignerSha256, feed.dir.string(), "prepare"}, {},
        {std::string("QX_DESKTOP_VERSION=") + build::kVersion});
    const auto lines = prepare.all_lines();
    ASSERT_EQ(prepare.wait(), 0) << (lines.empty() ? "" : lines.back());
  }
  const fs::path trial = root_ / "Workspaces" / "0f8fad5bd9cb469fa16570867728950e";
  fs::create_directories(trial / "cluster");
  std::ofstream(trial / "cluster" / "base") << std::string(1048576, 'x');
  std::ofstream(trial / "postgres.log") << std::string(524288, 'y');

  start_desktop();
  ASSERT_EQ(run_in_page("await until(() => button('Settings')?.disabled === false);"
                        "button('Settings').click();"
                        "return await until(() => storage() !== undefined);"),
            true);
  const nlohmann::json listed = after("storage().open = true;");
  const nlohmann::json expected = rows_on_disk(root_);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(expected[0], "Local trial · 1.5 MiB");
  EXPECT_EQ(listed["rows"], expected);
  EXPECT_EQ(listed["alert"], nullptr);
  EXPECT_EQ(listed["remove"], true);
  run_in_page(
      "[...document.querySelectorAll('summary')].find(s => s.textContent === "
      "'Remove unused files').parentElement.open = true; await painted(); return 0;");
  capture("storage");

  // The trial's data holds the runtime back: the helper refuses, the rows stay.
  const nlohmann::json refused = after("button('Remove unused runtime components').click();");
  EXPECT_EQ(refused["alert"],
            "Storage retained. A workspace, partial download or unverified component needs "
            "review.");
  EXPECT_EQ(refused["rows"], expected);
  capture("refused");

  // Without it the components go; their folders stay, empty.
  fs::remove_all(trial);
  const nlohmann::json cleaned = after("button('Remove unused runtime components').click();");
  EXPECT_EQ(cleaned["alert"], nullptr);
  EXPECT_EQ(cleaned["rows"], rows_on_disk(root_));
  ASSERT_EQ(cleaned["rows"].size(), 3u);
  for (const auto& row : cleaned["rows"]) EXPECT_TRUE(row.get<std::string>().ends_with(" 0.0 MiB"));
  EXPECT_TRUE(fs::exists(root_ / "Downloads" / "stable" / "catalog.accepted"));
  capture("cleaned");
}

}  // namespace
}  // namespace qx
