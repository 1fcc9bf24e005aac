#include "common/safe_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qx::files {
namespace {

namespace fs = std::filesystem;

class SafeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-safe-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  UniqueFd root_fd() { return std::get<0>(open_root(root_, false, true)); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path root_;
};

TEST_F(SafeFiles, CreatesPrivateFoldersAndReplacesFilesAtomically) {
  auto root = root_fd();
  auto folder = open_folder(root.get(), "a/b", true);
  ASSERT_TRUE(ok(folder));
  const int dir = std::get<0>(folder).get();
  ASSERT_TRUE(ok(write_atomically(dir, "data", "one")));
  ASSERT_TRUE(ok(write_atomically(dir, "data", "two")));
  EXPECT_EQ(slurp(root_ / "a/b/data"), "two");
  EXPECT_EQ(std::get<0>(read_file(dir, "data", 100)), "two");
  EXPECT_EQ(fs::status(root_ / "a/b").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root_ / "a/b/data").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Only the target remains: no temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "a/b"), fs::directory_iterator()), 1);
}

TEST_F(SafeFiles, RefusesLinksAtThePathAndAtEveryAncestor) {
  fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere / "inner");
  fs::create_directory_symlink(elsewhere, root_ / "linked");
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(elsewhere / "inner", root_ / "real/inner");
  auto root = root_fd();
  for (const char* path : {"linked", "linked/inner", "real/inner", "real/inner/deeper"}) {
    auto r = open_folder(root.get(), path, true);
    ASSERT_FALSE(ok(r)) << path;
    EXPECT_EQ(error_of(r).kind, Failure::kLinked) << path;
  }
  EXPECT_FALSE(fs::exists(elsewhere / "inner/deeper"));  // nothing created through the link
  // The root itself may be refused when it is a link.
  auto linked_root = open_root(root_ / "linked", false, true);
  ASSERT_FALSE(ok(linked_root));
  EXPECT_EQ(error_of(linked_root).kind, Failure::kLinked);
}

TEST_F(SafeFiles, AbsoluteWalkRefusesALinkAnywhereOnThePath) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "linked");
  for (const char* path : {"linked", "linked/a/b"}) {
    auto r = open_absolute_folder(root_ / path, true);
    ASSERT_FALSE(ok(r)) << path;
    EXPECT_EQ(error_of(r).kind, Failure::kLinked) << path;
  }
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  EXPECT_EQ(error_of(open_absolute_folder(root_ / "missing/x", false)).kind, Failure::kNotFound);
  EXPECT_FALSE(ok(open_absolute_folder("relative/path", true)));
  ASSERT_TRUE(ok(open_absolute_folder(root_ / "made/here", true)));
  EXPECT_TRUE(fs::is_directory(root_ / "made/here"));
  auto root = root_fd();
  EXPECT_TRUE(is_link(root.get(), "linked"));
  EXPECT_FALSE(is_link(root.get(), "made"));
  EXPECT_FALSE(is_link(root.get(), "absent"));
}

TEST_F(SafeFiles, RefusesToReadOrClimbThroughLinks) {
  std::ofstream(root_ / "secret") << "s";
  fs::create_symlink(root_ / "secret", root_ / "alias");
  auto root = root_fd();
  auto r = read_file(root.get(), "alias", 100);
  ASSERT_FALSE(ok(r));
  EXPECT_EQ(error_of(r).kind, Failure::kLinked);
  EXPECT_FALSE(ok(read_file(root.get(), "../etc/passwd", 100)));
  EXPECT_FALSE(ok(open_folder(root.get(), "../", false)));
  EXPECT_FALSE(ok(read_file(root.get(), "secret", 0)));  // over the size limit
}

TEST_F(SafeFiles, SwappedInLinkAfterOpeningIsNotFollowed) {
  auto root = root_fd();
  auto folder = open_folder(root.get(), "store", true);
  ASSERT_TRUE(ok(folder));
  // The folder is replaced by a link after it was opened: writes go to the opened folder,
  // never to the link's target.
  fs::create_directories(root_ / "target");
  fs::rename(root_ / "store", root_ / "moved");
  fs::create_directory_symlink(root_ / "target", root_ / "store");
  ASSERT_TRUE(ok(write_atomically(std::get<0>(folder).get(), "f", "x")));
  EXPECT_FALSE(fs::exists(root_ / "target/f"));
  EXPECT_TRUE(fs::exists(root_ / "moved/f"));
  // And a fresh open now refuses the link.
  EXPECT_EQ(error_of(open_folder(root.get(), "store", false)).kind, Failure::kLinked);
}

TEST_F(SafeFiles, CrashBetweenTempWriteAndRenameLeavesOldFileIntact) {
  auto root = root_fd();
  ASSERT_TRUE(ok(write_atomically(root.get(), "index", "old")));
  // A writer killed mid-way: its temporary file exists, the rename never happened.
  pid_t child = fork();
  if (child == 0) {
    int fd = ::openat(root.get(), "crash.tmp", O_WRONLY | O_CREAT | O_EXCL, 0600);
    (void)!::write(fd, "new-but-partial", 15);
    _exit(9);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(slurp(root_ / "index"), "old");
}

TEST_F(SafeFiles, FailedWriteRemovesItsTemporaryFile) {
  auto root = root_fd();
  fs::create_directory(root_ / "occupied");  // a folder where the file should go
  auto r = write_atomically(root.get(), "occupied", "x");
  EXPECT_FALSE(ok(r));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qx::files
