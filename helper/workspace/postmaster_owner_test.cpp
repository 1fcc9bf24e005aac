// The ownership check before the final stop: a postmaster.pid names a process by the number
// it has inside the helper's process keeper; only a running server of this data directory,
// started from this component's `postgres`, is the workspace's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/random_id.h"
#include "helper/child_runner.h"
#include "helper/process_keeper.h"
#include "helper/workspace/database_cluster.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

TEST(PostmasterOwner, OnlyThisComponentsServerOfThisDataDirectoryIsOwned) {
  ASSERT_TRUE(own_children().ok());
  const fs::path base = fs::temp_directory_path() / ("qx-owner-" + random_guid_hex().value());
  const fs::path bin = base / "bin", data = base / "cluster", other = base / "other";
  fs::create_directories(bin);
  fs::create_directories(data);
  fs::create_directories(other);
  fs::copy_file("/bin/sleep", bin / "postgres");
  auto server = start_child({(bin / "postgres").string(), {"30"}, base.string(), {}, {}}, {});
  ASSERT_TRUE(server.ok()) << server.error();
  auto stranger = start_child({"/bin/sleep", {"30"}, base.string(), {}, {}}, {});
  ASSERT_TRUE(stranger.ok());
  const auto pid_file = [&](int pid, const fs::path& folder) {
    std::ofstream(data / "postmaster.pid") << pid << "\n" << folder.string() << "\n1765000000\n";
  };
  struct Case {
    const char* name;
    int pid;
    fs::path folder;
    bool owned;
  };
  const int ours = (*server)->pid();
  const std::vector<Case> cases = {
      {"this component's server of this directory", ours, data, true},
      {"another program", (*stranger)->pid(), data, false},
      {"another data directory", ours, other, false},
      {"a number seen outside the keeper", process_keeper()->host_pid(ours).value_or(0) + 100000,
       data, false},
  };
  for (const auto& c : cases) {
    pid_file(c.pid, c.folder);
    auto owned = IsOwnedPostmaster(data, bin);
    ASSERT_TRUE(owned.ok()) << owned.error();
    EXPECT_EQ(*owned, c.owned) << c.name;
  }
  std::ofstream(data / "postmaster.pid") << "12\n";
  EXPECT_FALSE(*IsOwnedPostmaster(data, bin));
  fs::remove(data / "postmaster.pid");
  EXPECT_FALSE(*IsOwnedPostmaster(data, bin));
  (*server)->kill();
  (*server)->wait(std::nullopt);
  pid_file(ours, data);
  EXPECT_FALSE(*IsOwnedPostmaster(data, bin)) << "a server that has ended";
  (*stranger)->kill();
  (*stranger)->wait(std::nullopt);
  server->reset();
  stranger->reset();
  fs::remove_all(base);
}

// A lock file left by a server killed a moment ago may carry the PID pg_ctl just started;
// only the port of this start and the ready status show the new server is up.
TEST(PostmasterReady, OnlyTheFileOfThisStartsPortThatSaysReadyCounts) {
  const auto file = [](const std::string& port, const std::string& status) {
    return "5\n/w/cluster\n1765000000\n" + port + "\n/w/run\n127.0.0.1\n  1234567     98304\n" +
           status + "\n";
  };
  const struct {
    std::string text;
    bool ready;
  } cases[] = {
      {file("40123", "ready   "), true},
      {file("40124", "ready   "), false},  // an earlier server's file
      {file("40123", "starting"), false},
      {file("40123", "stopping"), false},
      {"5\n/w/cluster\n1765000000\n40123\n", false},  // still being written
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PostmasterReadyOn(c.text, 40123), c.ready) << c.text;
}

}  // namespace
}  // namespace qx::helper
