// The default-browser launch against a stand-in `xdg-open` first on PATH.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/launcher.h"

namespace qx::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DefaultHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-launcher-XXXXXX";
    dir_ = mkdtemp(tmpl);
    saved_path_ = std::getenv("PATH");
    setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Installs an `xdg-open` that runs `body` with its output in `out`.
  void stand_in(const std::string& body) {
    std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
  }

  // Waits until the stand-in has written `name` completely (it renames it into place).
  std::string wait_for(const std::string& name) {
    for (auto waited = 0ms; waited < 10s; waited += 20ms) {
      if (fs::exists(dir_ / name)) return read_all(dir_ / name);
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << name << " never appeared";
    return {};
  }

  fs::path dir_;
  std::string saved_path_;
};

TEST_F(DefaultHandler, TheLaunchedProgramInheritsOnlyItsStandardStreams) {
  // Descriptors of ours that are not close-on-exec, like a library might leave them.
  const int random = ::open("/dev/urandom", O_RDONLY);
  int pipe_ends[2];
  ASSERT_GE(random, 0);
  ASSERT_EQ(::pipe(pipe_ends), 0);
  stand_in("ls -l /proc/self/fd > \"" + dir_.string() + "/fds.tmp\"; mv \"" + dir_.string() +
           "/fds.tmp\" \"" + dir_.string() + "/fds\"");
  ASSERT_TRUE(open_with_default_handler("https://example.org/"));
  const std::string fds = wait_for("fds");
  ::close(random);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  // Every descriptor but the standard streams and the listing's own folder is a leak.
  std::vector<std::string> leaked;
  std::istringstream lines(fds);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string fd =
        line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    const std::string target = line.substr(arrow + 4);
    const bool own_listing = target.rfind("/proc/", 0) == 0 && target.ends_with("/fd");
    if (fd != "0" && fd != "1" && fd != "2" && !own_listing) leaked.push_back(fd + " " + target);
  }
  EXPECT_EQ(leaked, std::vector<std::string>{}) << fds;
  // Standard input and error are on /dev/null; output is the shell's redirection.
  EXPECT_NE(fds.find(" 0 -> /dev/null"), std::string::npos) << fds;
  EXPECT_NE(fds.find(" 2 -> /dev/null"), std::string::npos) << fds;
}

TEST_F(DefaultHandler, TheAddressArrivesAsOneArgumentAndOptionsAreRefused) {
  stand_in("printf '%s|' \"$@\" > \"" + dir_.string() + "/args.tmp\"; mv \"" + dir_.string() +
           "/args.tmp\" \"" + dir_.string() + "/args\"");
  EXPECT_FALSE(open_with_default_handler("--help"));
  EXPECT_FALSE(open_with_default_handler(""));
  ASSERT_TRUE(open_with_default_handler("https://example.org/a b;$(id)"));
  EXPECT_EQ(wait_for("args"), "https://example.org/a b;$(id)|");
}

}  // namespace
}  // namespace qx::platform
