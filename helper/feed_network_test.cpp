// The unchanged helper program against its built-in download host over HTTPS, inside
// testing/with-feed-network: the test feed server plays the host on port 443 with a test CA
// that the whole namespace trusts, and the postgres component is Debian's PostgreSQL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/random_id.h"
#include "common/url.h"
#include "config/build_settings.h"
#include "helper/distribution/distribution.h"
#include "helper/slots/slot_check.h"
#include "testing/test_feed.h"

extern char** environ;

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

struct Finished {
  int code = -1;
  std::string output;
};

// Runs a program with its standard input open until it ends; its output.
Finished run(const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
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
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  Finished done;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) done.output.append(buffer, n);
  ::close(out[0]);
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  done.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return done;
}

TEST(FeedNetwork, TheHelperPreparesDebianPostgresFromTheBuiltInHostOverHttps) {
  const char* certs = std::getenv("QX_FEED_CERT_DIR");
  ASSERT_NE(certs, nullptr) << "run inside testing/with-feed-network";
  const auto feed_url = parse_url(build::kFeedUrl).value();
  const fs::path base = fs::temp_directory_path() / ("qx-feed-net-" + random_guid_hex().value());
  const fs::path root = base / "Desktop2";
  auto feed = testing::build_test_feed(base / "feed", true, "stable");
  testing::FeedServer server(feed.dir, certs, {feed_url.host}, 443, feed_url.path);

  const Finished done = run({QX_HELPER_EXE, root.string(), "stable", testing::feed_signer_pin(),
                             build::kFeedUrl, "prepare"});
  EXPECT_EQ(done.code, 0) << done.output;
  EXPECT_NE(done.output.find("{\"notice\":\"download\"}"), std::string::npos);
  EXPECT_TRUE(done.output.ends_with(
      R"({"stage":"Components ready","component":"","bytes":0,"total":0,"speed":0.0,"remaining":0,"eta":null})"
      "\r\n"))
      << done.output;

  // The installed postgres slot holds a working server program.
  const auto postgres = feed.component("postgres");
  const fs::path slot = root / "Runtime" / "stable" / "postgres" /
                        ("v1-" + postgres["sha256"].get<std::string>().substr(0, 16));
  const Finished version = run({(slot / "bin" / "postgres").string(), "--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_NE(version.output.find("PostgreSQL) " + std::to_string(build::kPostgresMajor) + "."),
            std::string::npos)
      << version.output;

  // A second run finds everything in place and asks the host for nothing.
  server.control("forget");
  const Finished again = run({QX_HELPER_EXE, root.string(), "stable", testing::feed_signer_pin(),
                              build::kFeedUrl, "prepare"});
  EXPECT_EQ(again.code, 0) << again.output;
  EXPECT_TRUE(server.requests().empty());
  fs::remove_all(base);
}

}  // namespace
}  // namespace qx::helper
