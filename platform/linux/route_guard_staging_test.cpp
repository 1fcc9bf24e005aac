/*
 * Checks that staging the route guard makes a private folder holding the module, and that the
 * folder is gone once the guard is destroyed or its process exits. Each test starts with a fresh
 * temporary directory as XDG_RUNTIME_DIR, so anything left behind shows up as a base that is not
 * empty. The exit case needs a process that really ends, so it forks and judges the child by its
 * exit code.
 */
#include "platform/linux/route_guard_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qx::platform {
namespace {

namespace fs = std::filesystem;

class RouteGuardStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qx-guard-test-XXXXXX";
    base_ = ::mkdtemp(pattern);
    ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Gives 0 when the path cannot be read, which matches neither mode expected below. lstat looks
  // at the entry itself, not at the target of a link.
  static mode_t mode(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  fs::path base_;
};

TEST_F(RouteGuardStaging, WritesAPrivateFolderAndRemovesItWhenItGoes) {
  fs::path folder;
  {
    auto staged = StagedRouteGuard::stage();
    ASSERT_TRUE(staged);
    folder = staged->folder();
    EXPECT_EQ(folder.parent_path(), base_);
    EXPECT_EQ(mode(folder), 0700u);
    const fs::path module = folder / "libqx-route-guard.so";
    EXPECT_EQ(mode(module), 0500u);
    // A shared object WebKit can load: the ELF magic and more than a header.
    std::ifstream in(module, std::ios::binary);
    std::string magic(4, '\0');
    in.read(magic.data(), 4);
    EXPECT_EQ(magic,
              "\x7f"
              "ELF");
    EXPECT_GT(fs::file_size(module), 4096u);
    // A second host gets a folder of its own.
    auto other = StagedRouteGuard::stage();
    ASSERT_TRUE(other);
    EXPECT_NE(other->folder(), staged->folder());
  }
  EXPECT_FALSE(fs::exists(folder));
  // The second host's folder must be gone too, not just the one remembered above.
  EXPECT_TRUE(fs::is_empty(base_));
}

TEST_F(RouteGuardStaging, AHostThatIsNeverDestroyedLeavesNothingAtExit) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // release() keeps the destructor from running, so only clean-up at exit can remove the folder.
    // Exit code 0 proves the folder was there, so an empty base afterwards means removed, not
    // never made.
    auto* leaked = StagedRouteGuard::stage().release();
    std::exit(leaked && fs::exists(leaked->folder()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_empty(base_));
}

TEST_F(RouteGuardStaging, NoFolderGivesNoGuard) {
  ::setenv("XDG_RUNTIME_DIR", (base_ / "missing").c_str(), 1);
  EXPECT_FALSE(StagedRouteGuard::stage());
}

}  // namespace
}  // namespace qx::platform
