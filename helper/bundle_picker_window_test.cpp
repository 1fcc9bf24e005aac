// The offline bundle picker of the real helper on a display of its own: the folder chooser
// appears with its description; cancelled, the run writes only "Preparation cancelled" and
// touches nothing; a chosen folder is the source, verified like any local bundle (a tampered
// component is refused with its sentence); a FIFO at manifest.json fails the run at once
// instead of holding it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/random_id.h"
#include "platform/window_query.h"
#include "testing/helper_run.h"
#include "testing/test_feed.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPicker[] =
    "Choose the Quillmar School offline bundle folder containing the signed manifest.";

std::optional<platform::WindowFacts> picker_shown(std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto facts = platform::find_window(kPicker); facts && facts->viewable) return facts;
    std::this_thread::sleep_for(25ms);
  }
  return std::nullopt;
}

bool picker_gone(std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto facts = platform::find_window(kPicker);
    if (!facts || !facts->viewable) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

std::string stage(const std::string& line) {
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object()) return line;
  if (value.value("stage", "") == "Attention required") return "! " + value.value("detail", "");
  return value.value("stage", line);
}

class BundlePicker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("qx-picker-" + random_guid_hex().value());
    bundle_ = new testing::TestFeedFolder(testing::build_test_feed(base_ / "bundle"));
  }
  static void TearDownTestSuite() {
    delete bundle_;
    fs::remove_all(base_);
  }
  void SetUp() override { root_ = base_ / ("root-" + random_guid_hex().value().substr(0, 8)); }

  std::unique_ptr<testing::HelperRun> start(const std::string& mode = "prepare") {
    return std::make_unique<testing::HelperRun>(
        QX_HELPER_EXE, std::vector<std::string>{root_.string(), "development",
                                                testing::feed_signer_pin(), "pick-assisted", mode});
  }

  // Types the folder into the chooser's location box and accepts it, as a user would.
  static void choose(const platform::WindowFacts& picker, const fs::path& folder) {
    // `type` takes every later word as text: the Return comes in a call of its own.
    const std::string focus = "xdotool windowfocus --sync " + std::to_string(picker.id);
    ASSERT_EQ(std::system((focus + " key ctrl+l sleep 0.5 key ctrl+a sleep 0.2 type --delay 40 '" +
                           folder.string() + "'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("sleep 0.5; " + focus + " key Return").c_str()), 0);
  }

  // Every stage the run wrote, in order, with the detail of an error line.
  static std::vector<std::string> stages(testing::HelperRun& run) {
    std::vector<std::string> out;
    for (const auto& line : run.all_lines()) out.push_back(stage(line));
    return out;
  }

  // A copy of the bundle, for changes of its own.
  static fs::path copy_bundle(const std::string& name) {
    const fs::path copy = base_ / name;
    fs::copy(bundle_->dir, copy, fs::copy_options::recursive);
    return copy;
  }

  static inline fs::path base_;
  static inline testing::TestFeedFolder* bundle_ = nullptr;
  fs::path root_;
};

TEST_F(BundlePicker, CancellingWritesOnlyItsLineAndTouchesNothing) {
  for (const char* mode : {"trial", "restore"}) {
    auto run = start(mode);
    auto picker = picker_shown();
    ASSERT_TRUE(picker) << "no folder chooser appeared";
    const fs::path out = fs::path(QX_BINARY_DIR) / "test-output";
    fs::create_directories(out);
    std::this_thread::sleep_for(500ms);  // the first paint
    const std::string shot = (out / "bundle-picker.png").string();
    EXPECT_EQ(std::system(("import -window root " + shot + " 2>/dev/null").c_str()), 0) << shot;
    ASSERT_EQ(
        std::system(
            ("xdotool windowfocus --sync " + std::to_string(picker->id) + " key Escape").c_str()),
        0);
    EXPECT_EQ(stages(*run), std::vector<std::string>{"Preparation cancelled"}) << mode;
    EXPECT_EQ(run->wait(), 2) << mode;
    EXPECT_TRUE(picker_gone());
    EXPECT_FALSE(fs::exists(root_)) << mode;
  }
}

TEST_F(BundlePicker, TheChosenFolderIsTheVerifiedSource) {
  auto run = start();
  auto picker = picker_shown();
  ASSERT_TRUE(picker) << "no folder chooser appeared";
  choose(*picker, bundle_->dir);
  const auto lines = stages(*run);
  EXPECT_EQ(run->wait(), 0) << ::testing::PrintToString(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Checking requirements");
  EXPECT_EQ(lines.back(), "Components ready") << ::testing::PrintToString(lines);
  EXPECT_TRUE(fs::exists(root_ / "Downloads" / "development" / "catalog.accepted"));
}

TEST_F(BundlePicker, ATamperedOrOddBundleIsRefusedWithItsSentence) {
  // A component archive with one byte changed: its size still fits, its digest does not.
  const fs::path tampered = copy_bundle("tampered");
  const std::string archive = bundle_->component("postgres")["url"].get<std::string>();
  {
    const auto middle = static_cast<std::streamoff>(fs::file_size(tampered / archive) / 2);
    std::fstream file(tampered / archive, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(middle);
    char byte = 0;
    file.read(&byte, 1);
    file.seekp(middle);
    byte = static_cast<char>(byte ^ 0x5a);
    file.write(&byte, 1);
  }
  // A FIFO where the manifest should be: opening it must not wait for a writer.
  const fs::path fifo = copy_bundle("fifo");
  fs::remove(fifo / "manifest.json");
  ASSERT_EQ(::mkfifo((fifo / "manifest.json").c_str(), 0600), 0);

  struct Case {
    fs::path folder;
    std::string refusal;
  } cases[] = {
      {tampered, "! Downloaded component failed verification."},
      {fifo, "! "},
  };
  for (const auto& c : cases) {
    SetUp();
    auto run = start();
    auto picker = picker_shown();
    ASSERT_TRUE(picker) << "no folder chooser appeared";
    const auto chosen = std::chrono::steady_clock::now();
    choose(*picker, c.folder);
    const auto lines = stages(*run);
    EXPECT_EQ(run->wait(), 1) << c.folder;
    EXPECT_LT(std::chrono::steady_clock::now() - chosen, 30s) << c.folder;
    ASSERT_FALSE(lines.empty()) << c.folder;
    EXPECT_EQ(lines.front(), "Checking requirements");
    EXPECT_TRUE(lines.back().starts_with(c.refusal)) << ::testing::PrintToString(lines);
    EXPECT_NE(lines.back(), "! ") << "the refusal has a sentence";
  }
}

}  // namespace
}  // namespace qx::helper
