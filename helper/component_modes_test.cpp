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
#include <random>
#include <sstream>
#include <thread>

#include "common/helper_protocol.h"
#include "common/random_id.h"
#include "helper/distribution/distribution.h"
#include "helper/slots/slot_check.h"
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
class HelperRun {
 public:
  explicit HelperRun(const std::vector<std::string>& args) {
    std::vector<std::string> all{QX_HELPER_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~HelperRun() {
    close_input();
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (output_ >= 0) ::close(output_);
  }

  // The next line (without CR LF), or nothing at the end of output or after `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string l = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::vector<std::string> all_lines() {
    std::vector<std::string> lines;
    while (auto l = line()) lines.push_back(*l);
    return lines;
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  int wait() {
    if (code_) return *code_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *code_;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::optional<int> code_;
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

TEST_F(ComponentModes, TrialStopsWhereTheDatabaseBegins) {
  HelperRun run(args("trial"));
  const auto lines = stages(run);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Preparing workspace|");
  EXPECT_EQ(lines.back(), "Attention required");
  EXPECT_EQ(run.wait(), 1);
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
  for (int round = 0; round < 50; ++round) {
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
  EXPECT_GE(killed_mid_run, 40);
}

}  // namespace
}  // namespace qx::helper
