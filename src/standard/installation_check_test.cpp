// The migration commands' helper runs, with the scriptable fake helper in the real one's place.
#include "src/standard/installation_check.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <future>
#include <thread>

#include "common/random_id.h"
#include "platform/event_pump.h"
#include "platform/main_loop.h"
#include "src/application/application.h"
#include "src/private_runtime/helper_image.h"
#include "src/standard/command_layer.h"
#include "testing/fake_helper_image.h"
#include "testing/task_pool.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Runs reviews against a scripted fake helper inside a directory of its own. The image has to be
// swapped before a review stages the helper, and creating root_ also creates base_, which the
// script file needs.
class InstallationCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    replace_runtime_helper_image(testing::fake_helper_image());
    fs::create_directories(root_);
    ::setenv("QX_FAKE_HELPER_SCRIPT", script_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QX_FAKE_HELPER_SCRIPT");
    fs::remove_all(base_);
  }
  // The temporary stream closes at the end of the statement, so the steps are on disk before a
  // helper starts; a second call replaces the earlier steps.
  void script(const std::string& steps) { std::ofstream(script_) << steps; }
  // Calls review_installation directly, without the welcome guard or the user's runtime root. The
  // prefix keeps a JSON false, which is a valid answer, apart from a failure.
  std::string answer(const std::string& verb) {
    auto result =
        testing::run_on_task_pool(review_installation(verb, root_, installation_check_limit(verb)));
    return result ? "value " + result->dump() : "error " + result.error();
  }

  // Declared first because root_ and script_ are built from it; the random part keeps concurrent
  // runs apart.
  fs::path base_ = fs::temp_directory_path() / ("qx-check-" + random_guid_hex().value());
  fs::path root_ = base_ / "runtime";
  fs::path script_ = base_ / "script";
};

// The exit code is looked at before the output, so a well-formed true with exit 2 is still an
// error. With exit 0 the whole output must be one JSON value: two lines of true do not parse and
// count as an interrupted review.
TEST_F(InstallationCheck, TheHelperOutputDecidesTheAnswer) {
  struct Case {
    std::string steps, expected;
  } cases[] = {
      {"bytes 66616c7365\n", "value false"},  // cancelled dialog: no failure
      {"line true\n", "value true"},          // a line end after it is fine
      {"line {\"stage\":\"Attention required\",\"detail\":\"Secret detail.\"}\nexit 1\n",
       std::string("error ") + kReviewNeedsAdministrator},  // the detail never reaches the page
      {"line true\nexit 2\n", std::string("error ") + kReviewNeedsAdministrator},
      {"", std::string("error ") + kReviewInterrupted},  // nothing written
      {"line true\nline true\n", std::string("error ") + kReviewInterrupted},
      {"bytes 7b22\n", std::string("error ") + kReviewInterrupted},
  };
  for (const auto& c : cases) {
    script(c.steps);
    EXPECT_EQ(answer("legacy-tools"), c.expected) << c.steps;
  }
}

TEST_F(InstallationCheck, APlantedInstallationIsReviewedThroughTheHelper) {
  const fs::path top = base_ / "machine";
  const fs::path data = top / "ProgramData/Quillmar Bytes/ZOLT Zuvi";
  fs::create_directories(data / "runtime/backend/private");
  std::ofstream(data / "runtime/backend/.env") << "EDGE_SCHOOL_ID=42\nDB_NAME=school\n";
  script("legacy-review " + top.string() + "\n");
  ::setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
  auto review = testing::run_on_task_pool(run_installation_check("legacy-review"));
  ASSERT_TRUE(review) << review.error();
  // The page gets the same JSON value (objects compare without regard to key order).
  EXPECT_EQ(*review, nlohmann::json({{"present", true},
                                     {"versions", nlohmann::json::array()},
                                     {"applications", nlohmann::json::array()},
                                     {"roots", {data.string()}},
                                     {"config", {{"EDGE_SCHOOL_ID", "42"}, {"DB_NAME", "school"}}},
                                     {"services", nlohmann::json::array()},
                                     {"matched", nlohmann::json::array()},
                                     {"archives", 0},
                                     {"media", false},
                                     {"attachments", true},
                                     {"issues", nlohmann::json::array()}}));

  // A linked data location is no review at all.
  fs::rename(data, top / "moved");
  // The link leads to the same files under the old path, so the link is the one difference. The
  // script from above is still in place.
  fs::create_directory_symlink(top / "moved", data);
  EXPECT_EQ(answer("legacy-review"), std::string("error ") + kReviewNeedsAdministrator);
}

TEST_F(InstallationCheck, TheWaitHoldsNoTaskThread) {
  script("sleep 800\nline true\n");
  ::setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
  // run_on_task_pool blocks its caller, so it gets a thread of its own; without the async policy
  // the call could be put off until get().
  auto pending = std::async(std::launch::async, [] {
    return testing::run_on_task_pool(run_installation_check("legacy-tools"));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The check begins about 200 ms in and allows 400 ms, so it ends near 600 ms, while the helper
  // is still in its 800 ms sleep.
  EXPECT_TRUE(testing::every_task_thread_free(std::chrono::milliseconds(400)));
  auto result = pending.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, true);
}

// A helper that never ends is ended at the limit: the review cannot be collected.
TEST_F(InstallationCheck, AHelperThatNeverEndsIsEndedAtTheLimit) {
  // A complete answer is written before the long sleep, so the test also shows that output is
  // dropped once the 300 ms limit has passed.
  script("line true\nsleep 600000\n");
  const auto before = std::chrono::steady_clock::now();
  auto result = testing::run_on_task_pool(
      review_installation("legacy-review", root_, std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCouldNotInspect);
  // The save dialog waits for a person: its limit is far longer than the review's.
  EXPECT_GE(installation_check_limit("legacy-tools"), std::chrono::hours(1));
  EXPECT_LE(installation_check_limit("legacy-review"), std::chrono::minutes(10));
}

TEST_F(InstallationCheck, TheKitIsSavedOnceAndNeverReplaced) {
  const fs::path target = base_ / "kit.zip";
  script("legacy-tools " + target.string() + "\n");
  EXPECT_EQ(answer("legacy-tools"), "value true");
  std::vector<std::string> names;
  int error = 0;
  zip_t* archive = zip_open(target.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  // Reading by index makes the later comparison of names cover the order of the entries too.
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    zip_fread(file, content.data(), st.size);
    zip_fclose(file);
    std::ifstream source(fs::path(QX_SOURCE_DIR) / "helper/legacy/kit" / st.name, std::ios::binary);
    EXPECT_EQ(content, std::string(std::istreambuf_iterator<char>(source), {})) << st.name;
    names.push_back(st.name);
  }
  zip_close(archive);
  EXPECT_EQ(names, (std::vector<std::string>{"review.py", "preflight.ps1", "backup-crypto.py",
                                             "GUIDE.md"}));

  const auto before = fs::last_write_time(target);
  // The second run meets the existing file: the helper exits with a failure code, and the
  // unchanged write time shows that the kit was left alone.
  EXPECT_EQ(answer("legacy-tools"), std::string("error ") + kReviewNeedsAdministrator);
  EXPECT_EQ(fs::last_write_time(target), before);
  std::size_t files = 0;
  // Not recursive: the runtime directory is an entry here but adds 0, while a regular file adds 1.
  for (const auto& entry : fs::directory_iterator(base_)) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);  // the kit and the script: no staging file left

  script("legacy-tools cancel\n");
  EXPECT_EQ(answer("legacy-tools"), "value false");
}

// The guard answers before any helper is started: no window shows the welcome page here.
TEST_F(InstallationCheck, TheGuardRefusesBeforeTheHelperRuns) {
  platform::mark_main_thread();
  Application app({});
  const fs::path record = base_ / "record";
  fs::create_directories(record);
  ::setenv("QX_FAKE_HELPER_RECORD", record.c_str(), 1);
  // This script would answer true if a helper ran, so a call that got past the guard would show as
  // resolved.
  script("line true\n");
  for (std::string command : {"legacy_review", "save_legacy_review_tools"}) {
    std::promise<std::string> answer;
    // A promise can be set once, so a second answer would throw instead of passing unnoticed. The
    // promise lives in the loop body and has to outlast the reply's use of it.
    struct Reply : platform::BridgeReply {
      std::promise<std::string>* answer;
      void resolve(std::string json) override { answer->set_value("resolved " + json); }
      void reject(std::string text) override { answer->set_value("rejected " + text); }
    };
    auto reply = std::make_shared<Reply>();
    reply->answer = &answer;
    command_bridge(app)(platform::BridgeCall{"main", command, "{}", true}, reply);
    auto done = answer.get_future();
    // The main loop has to turn while waiting: task commands read the window on the main thread,
    // so blocking on the future here would hold up the answer.
    platform::pump_events_until(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(10));
    EXPECT_EQ(done.get(), "rejected Cannot identify the welcome window.") << command;
  }
  ::unsetenv("QX_FAKE_HELPER_RECORD");
  // The folder is still empty after both commands, so neither started a helper.
  EXPECT_TRUE(fs::is_empty(record));
}

}  // namespace
}  // namespace qx
