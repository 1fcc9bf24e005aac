// The helper program in mode `prepare` and `trial` against the test feed: its lines, a
// second run that does nothing, cancellation through standard input, and SIGKILL at random
// points of download, extraction and acceptance.
#include "helper/component_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "common/helper_protocol.h"
#include "common/random_id.h"
#include "helper/distribution/distribution.h"
#include "helper/slots/slot_check.h"
#include "helper/updates/update_check.h"
#include "helper/updates/update_engine.h"
#include "testing/helper_run.h"
#include "testing/test_feed.h"

extern char** environ;

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The helper program with its standard input held open until `close_input`.
class HelperRun : public testing::HelperRun {
 public:
  explicit HelperRun(const std::vector<std::string>& args,
                     const std::vector<std::string>& prefix = {})
      : testing::HelperRun(QX_HELPER_EXE, args, prefix) {}
};

std::string stage_of(const std::string& line) {
  auto value = Json::parse(line);
  if (value.contains("stage"))
    return value["stage"].get<std::string>() +
           (value.contains("component") ? "|" + value["component"].get<std::string>() : "");
  if (value.contains("notice")) return "notice|" + value["notice"].get<std::string>();
  return line;
}

class ComponentModes : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qx-modes-" + random_guid_hex().value());
    root_ = base_ / "Desktop2";
    feed_ = testing::build_test_feed(base_ / "feed");
    server_ = std::make_unique<testing::FeedServer>(feed_.dir);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(base_);
  }
  std::vector<std::string> args(const std::string& mode) {
    return {root_.string(), "development", testing::feed_signer_pin(), server_->loopback_url(),
            mode};
  }
  std::vector<std::string> stages(HelperRun& run) {
    std::vector<std::string> out;
    for (const auto& l : run.all_lines()) out.push_back(stage_of(l));
    return out;
  }
  fs::path accepted() { return root_ / "Downloads" / "development" / "catalog.accepted"; }
  // Every component's slot verifies against the accepted catalog.
  void expect_valid_installation() {
    ASSERT_EQ(read_file(accepted()), feed_.receipt());
    auto stop = std::make_shared<StopSignal>();
    auto d = Distribution::create(root_, server_->loopback_url(), "development",
                                  testing::feed_signer_pin(), stop);
    const Catalog catalog = d->ReadCatalog(read_file(accepted()), true).value();
    for (const Package& p : *catalog.components) {
      const fs::path slot = root_ / "Runtime" / "development" / p.name /
                            ("v" + std::to_string(p.sequence) + "-" + p.sha256.substr(0, 16));
      auto valid = ValidSlot(slot, p, *stop);
      ASSERT_TRUE(valid.ok()) << valid.error();
      EXPECT_TRUE(*valid) << p.name;
    }
  }

  fs::path base_, root_;
  testing::TestFeedFolder feed_;
  std::unique_ptr<testing::FeedServer> server_;
};

TEST_F(ComponentModes, PrepareWritesItsLinesAndASecondRunOnlyVerifies) {
  HelperRun first(args("prepare"));
  const auto lines = stages(first);
  EXPECT_EQ(first.wait(), 0);
  const std::vector<std::string> expected_start{"Checking requirements|",
                                                "Verifying components|postgres",
                                                "Downloading required components|postgres"};
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), expected_start);
  EXPECT_EQ(lines[lines.size() - 2], "notice|download");
  EXPECT_EQ(lines.back(), "Components ready|");
  expect_valid_installation();

  server_->control("forget");
  HelperRun second(args("prepare"));
  EXPECT_EQ(stages(second),
            (std::vector<std::string>{"Checking requirements|", "Verifying components|postgres",
                                      "Verifying components|backend", "Verifying components|portal",
                                      "Components ready|"}));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(server_->requests().empty());
}

// Without a keyring the workspace secrets cannot be protected: nothing is written in the
// clear, the run ends before the database.
TEST_F(ComponentModes, TrialWithoutAKeyringEndsBeforeTheDatabase) {
  HelperRun run(args("trial"), {"env", "-u", "DBUS_SESSION_BUS_ADDRESS"});
  const auto lines = run.all_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(stage_of(lines[lines.size() - 2]), "Preparing workspace|");
  EXPECT_EQ(Json::parse(lines.back())["detail"],
            "The workspace secrets could not be protected. Unlock the login keyring and try "
            "again.");
  const fs::path workspaces = root_ / "Workspaces";
  ASSERT_TRUE(fs::exists(workspaces));
  for (const auto& w : fs::directory_iterator(workspaces)) EXPECT_TRUE(fs::is_empty(w.path()));
  EXPECT_EQ(run.wait(), 1);
  expect_valid_installation();
}

// A registered workspace opening takes up a staged runtime update, defers one it cannot read
// and leaves it alone while another update operation holds the update folder. Without a keyring
// the run ends after the components, before the database.
TEST_F(ComponentModes, ARegisteredOpeningAppliesAStagedRuntimeOrLeavesItWaiting) {
  HelperRun prepare(args("prepare"));
  prepare.all_lines();
  ASSERT_EQ(prepare.wait(), 0);
  const std::string installed = read_file(accepted());
  Json next = feed_.catalog;
  for (auto& c : next["components"])
    if (c["name"] == "portal") c["sequence"] = 2;
  feed_.publish(next);
  HelperRun download(args("update-download"));
  const auto downloaded = download.all_lines();
  ASSERT_FALSE(downloaded.empty());
  ASSERT_EQ(Json::parse(downloaded.back())["stage"], kRuntimeReady);
  ASSERT_EQ(download.wait(), 0);
  const fs::path staged = root_ / "Updates" / "development" / "staged.json";
  const std::string staged_receipt = read_file(staged);

  const std::string request = R"({"workspace":"3f2b8c4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f"})"
                              "\n";
  struct Case {
    const char* name;
    std::function<std::optional<HeldLock>()> arrange;
    const char* stage;  // the line after "Checking requirements", if any
    bool applied;
  };
  const Case cases[] = {
      {"update folder busy",
       [&] { return std::optional<HeldLock>(DownloadLease(staged.parent_path()).value()); },
       nullptr, false},
      {"staged receipt unreadable",
       [&] {
         std::ofstream(staged, std::ios::trunc) << "not a receipt";
         return std::optional<HeldLock>();
       },
       "Runtime update deferred|", false},
      {"staged runtime ready",
       [&] {
         std::ofstream(staged, std::ios::trunc) << staged_receipt;
         return std::optional<HeldLock>();
       },
       "Installing compatible runtime|", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = c.arrange();
    HelperRun run(args("registered"), {"env", "-u", "DBUS_SESSION_BUS_ADDRESS"});
    run.write_input(request);
    const auto lines = stages(run);
    EXPECT_EQ(run.wait(), 1);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Checking requirements|");
    const bool deferred_or_applied = c.stage != nullptr;
    EXPECT_EQ(lines[1] == (c.stage ? c.stage : ""), deferred_or_applied) << lines[1];
    for (const std::string& line : lines)
      EXPECT_FALSE(!c.stage &&
                   (line == "Runtime update deferred|" || line == "Installing compatible runtime|"))
          << line;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Preparing workspace|"), lines.end());
    EXPECT_EQ(read_file(accepted()), c.applied ? feed_.receipt() : installed);
  }
  expect_valid_installation();
}

TEST_F(ComponentModes, ClosingStandardInputDuringADownloadCancelsAndKeepsThePartialFile) {
  const Json postgres = feed_.component("postgres");
  server_->fault({{"path", postgres["url"]}, {"mode", "drip"}, {"rate", 64}});
  HelperRun run(args("prepare"));
  for (;;) {
    auto l = run.line();
    ASSERT_TRUE(l.has_value());
    if (stage_of(*l) == "Downloading required components|postgres") break;
  }
  std::this_thread::sleep_for(300ms);
  run.close_input();
  const auto rest = stages(run);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "Preparation cancelled|");
  EXPECT_EQ(run.wait(), 2);
  EXPECT_TRUE(fs::exists(root_ / "Downloads" / "development" /
                         (postgres["sha256"].get<std::string>() + ".zip.partial")));
  EXPECT_FALSE(fs::exists(accepted()));
}

// SIGKILL at random points; every following run ends with verified slots and the accepted
// catalog, whatever state the killed run left behind.
TEST_F(ComponentModes, KilledRunsAreRepairedByTheNextRun) {
  {
    HelperRun run(args("prepare"));
    run.all_lines();
    ASSERT_EQ(run.wait(), 0);
  }
  std::mt19937 random(20261217);
  const auto cache = root_ / "Downloads" / "development";
  int killed_mid_run = 0;
#ifdef __SANITIZE_ADDRESS__
  constexpr int kRounds = 20;  // every phase five times; a sanitised helper starts slowly
#else
  constexpr int kRounds = 50;
#endif
  for (int round = 0; round < kRounds; ++round) {
    // Undo a random part of the installation so the killed run has work in every phase.
    switch (round % 4) {
      case 0:  // everything again: download, extraction, acceptance
        fs::remove_all(root_ / "Runtime");
        fs::remove_all(cache);
        break;
      case 1:  // extraction and acceptance from cached archives
        fs::remove_all(root_ / "Runtime");
        fs::remove(cache / "catalog.accepted");
        break;
      case 2: {  // a changed slot file: quarantine and rebuild
        for (const auto& e : fs::recursive_directory_iterator(root_ / "Runtime"))
          if (e.is_regular_file() && e.path().filename() == "app.js") {
            std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(3);
            f.put('#');
          }
        break;
      }
      default:  // acceptance only
        fs::remove(cache / "catalog.accepted");
        break;
    }
    // The kill comes a random moment after a random line: the lines mark the phases
    // (verifying and extracting each component, downloading, accepting).
    const int after_lines = std::uniform_int_distribution<int>(1, 8)(random);
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random));
    {
      HelperRun victim(args("prepare"));
      for (int i = 0; i < after_lines; ++i)
        if (auto l = victim.line(); !l || stage_of(*l) == "Components ready|") break;
      std::this_thread::sleep_for(delay);
      victim.kill();
      if (victim.wait() == 128 + SIGKILL) ++killed_mid_run;
    }
    HelperRun next(args("prepare"));
    const auto lines = stages(next);
    ASSERT_EQ(next.wait(), 0) << "round " << round << ": " << (lines.empty() ? "" : lines.back());
    ASSERT_EQ(lines.back(), "Components ready|");
    expect_valid_installation();
    if (HasFailure()) return;
  }
  EXPECT_GE(killed_mid_run, kRounds * 4 / 5);
}

}  // namespace
}  // namespace qx::helper
