/*
 * Exercises the link-refusing file helpers against a real temporary folder on disk, made afresh
 * for each test and deleted after it. The tests plant links, folders and files with the standard
 * library, call the helpers mostly through a descriptor of that folder, and check the returned
 * failure kind, what is left on disk, or both. One parameterized suite puts odd things where a
 * regular file is expected and opens them on another thread, so that an open that blocks shows as
 * a failed test instead of a hung run.
 */
#include "common/safe_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "testing/odd_files.h"

namespace qx::files {
namespace {

namespace fs = std::filesystem;

class SafeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qx-safe-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Should the open fail, std::get throws and the test ends there. The returned descriptor belongs
  // to the caller and must stay alive while its number is in use.
  UniqueFd root_fd() { return std::get<0>(open_root(root_, false, true)); }
  // Reads by path through the standard library, so that the result does not depend on the helpers
  // under test. A file that cannot be opened reads as an empty string.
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
  // The second write finds the target already there, so it covers replacing as well as creating.
  ASSERT_TRUE(ok(write_atomically(dir, "data", "two")));
  EXPECT_EQ(slurp(root_ / "a/b/data"), "two");
  EXPECT_EQ(std::get<0>(read_file(dir, "data", 100)), "two");
  // The mask drops the set-id and sticky bits, leaving the nine permission bits to compare: 0700
  // here and 0600 for the file, the defaults of the two calls.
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
  // In turn: a link at the last component, a link as an ancestor of a folder that does exist, a
  // link below a real folder, and a folder that would have to be created through a link. Creating
  // is allowed in all four, so that a walk which followed the link would succeed and leave a
  // trace.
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
  // Had the walk followed the link in "linked/a/b", the new folder "a" would be in here.
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  EXPECT_EQ(error_of(open_absolute_folder(root_ / "missing/x", false)).kind, Failure::kNotFound);
  EXPECT_FALSE(ok(open_absolute_folder("relative/path", true)));
  // The walk checks every ancestor of root_ too, so this success also needs /tmp itself to be a
  // real folder and not a link.
  ASSERT_TRUE(ok(open_absolute_folder(root_ / "made/here", true)));
  EXPECT_TRUE(fs::is_directory(root_ / "made/here"));
  auto root = root_fd();
  EXPECT_TRUE(is_link(root.get(), "linked"));
  EXPECT_FALSE(is_link(root.get(), "made"));
  EXPECT_FALSE(is_link(root.get(), "absent"));
}

TEST_F(SafeFiles, RefusesToReadOrClimbThroughLinks) {
  std::ofstream(root_ / "secret") << "s";
  // The target is readable and its one byte is well under the limit of 100, so only the link can
  // explain the refusal.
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
  // An open descriptor stays with the folder itself and not with its name, so after this rename it
  // refers to "moved", while "store" is free to become a link.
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
    // The child inherits the descriptor of the root across fork, so it creates its file in the
    // same folder as the parent's "index".
    int fd = ::openat(root.get(), "crash.tmp", O_WRONLY | O_CREAT | O_EXCL, 0600);
    (void)!::write(fd, "new-but-partial", 15);
    // _exit skips destructors and exit handlers, so the child neither runs TearDown on the shared
    // folder nor reports test results of its own.
    _exit(9);
  }
  int status = 0;
  // Waiting here makes sure that the child is done writing before the parent looks at the folder.
  waitpid(child, &status, 0);
  EXPECT_EQ(slurp(root_ / "index"), "old");
}

TEST_F(SafeFiles, FailedWriteRemovesItsTemporaryFile) {
  auto root = root_fd();
  // A rename cannot put a file over a folder, so the attempt fails only after the temporary file
  // has been written, which is when there is something to clean up.
  fs::create_directory(root_ / "occupied");  // a folder where the file should go
  auto r = write_atomically(root.get(), "occupied", "x");
  EXPECT_FALSE(ok(r));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

// The shared open, for each odd thing in a file's place: refused with its kind, at once.
struct OddCase {
  testing::OddFile kind;
  Links links;
  // The kind expected from open_for_reading; read_file can differ, because it takes no Links
  // choice.
  Failure refused;
};

class OpenForReading : public SafeFiles, public ::testing::WithParamInterface<OddCase> {};

TEST_P(OpenForReading, RefusesWithoutWaiting) {
  const OddCase& c = GetParam();
  const fs::path path = root_ / "file";
  const std::string planted = testing::plant_odd_file(path, c.kind, 100);
  // A non-empty answer is taken as the reason why the file could not be planted, and the case is
  // skipped rather than failed.
  if (!planted.empty()) GTEST_SKIP() << planted;
  auto root = root_fd();
  // The explicit launch policy forces a new thread. A deferred task would never become ready in
  // wait_for and would look like a blocked open.
  auto open = std::async(std::launch::async, [&] {
    auto by_folder = open_for_reading(root.get(), "file", c.links, 100);
    auto by_path = open_for_reading(AT_FDCWD, path, c.links, 100);
    // read_file, the whole-file reader on top of it, refuses links whatever the case says.
    auto read = read_file(root.get(), "file", 100);
    return std::tuple{std::move(by_folder), std::move(by_path), std::move(read)};
  });
  if (open.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    // The future's destructor waits for its task, so leaving the test with the open still blocked
    // would hang it. The FIFO is therefore released before FAIL returns.
    testing::release_fifo(path);
    FAIL() << testing::odd_file_name(c.kind) << ": the open waited";
  }
  auto [by_folder, by_path, read] = open.get();
  for (const auto* r : {&by_folder, &by_path}) {
    ASSERT_FALSE(ok(*r)) << testing::odd_file_name(c.kind);
    EXPECT_EQ(error_of(*r).kind, c.refused) << testing::odd_file_name(c.kind);
  }
  ASSERT_FALSE(ok(read));
  // For the followed link the two opens report kNotRegular, from the FIFO behind it, while
  // read_file stops at the link and reports kLinked.
  EXPECT_EQ(error_of(read).kind, c.links == Links::kRefuse ? c.refused : Failure::kLinked);
}

using testing::OddFile;
INSTANTIATE_TEST_SUITE_P(
    Table, OpenForReading,
    ::testing::Values(OddCase{OddFile::kFifo, Links::kRefuse, Failure::kNotRegular},
                      OddCase{OddFile::kFolder, Links::kRefuse, Failure::kNotRegular},
                      OddCase{OddFile::kSocket, Links::kRefuse, Failure::kNotRegular},
                      OddCase{OddFile::kDevice, Links::kRefuse, Failure::kNotRegular},
                      OddCase{OddFile::kOversize, Links::kRefuse, Failure::kTooLarge},
                      OddCase{OddFile::kLink, Links::kRefuse, Failure::kLinked},
                      // Followed, the link leads to a FIFO: refused as that, not waited on.
                      OddCase{OddFile::kLink, Links::kFollow, Failure::kNotRegular}),
    [](const auto& info) {
      // Test names must be unique within the suite, and kLink appears twice, so the followed case
      // gets a suffix.
      return std::string(testing::odd_file_name(info.param.kind)) +
             (info.param.links == Links::kFollow ? "Followed" : "");
    });

TEST_F(SafeFiles, OpensARegularFileInBlockingModeWithItsSize) {
  // The unnamed stream is closed at the end of the statement, so the bytes are in the file before
  // it is opened below.
  std::ofstream(root_ / "plain") << "twelve bytes";
  std::ofstream(root_ / "target") << "through";
  fs::create_symlink(root_ / "target", root_ / "alias");
  auto root = root_fd();
  auto opened =
      open_for_reading(root.get(), "plain", Links::kRefuse, 12);  // the limit is inclusive
  ASSERT_TRUE(ok(opened));
  const auto& file = std::get<ReadableFile>(opened);
  EXPECT_EQ(file.size, 12u);
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  // Close-on-exec is a flag of the descriptor, read with F_GETFD, unlike the blocking mode above,
  // which F_GETFL reports.
  EXPECT_NE(::fcntl(file.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(std::get<std::string>(read_to_end(file.fd.get(), 12)), "twelve bytes");
  auto followed = open_for_reading(AT_FDCWD, root_ / "alias", Links::kFollow, 100);
  ASSERT_TRUE(ok(followed));
  EXPECT_EQ(std::get<std::string>(read_to_end(std::get<ReadableFile>(followed).fd.get(), 100)),
            "through");
  EXPECT_EQ(error_of(open_for_reading(root.get(), "missing", Links::kRefuse, 1)).kind,
            Failure::kNotFound);
  EXPECT_EQ(error_of(open_for_reading(AT_FDCWD, root_ / "missing", Links::kFollow, 1)).kind,
            Failure::kNotFound);
}

TEST_F(SafeFiles, AFileThatGrowsPastItsLimitWhileReadIsRefused) {
  std::ofstream(root_ / "growing") << "0123456789";
  auto root = root_fd();
  // The ten bytes exactly meet the limit, so the size check at opening passes.
  auto opened = open_for_reading(root.get(), "growing", Links::kRefuse, 10);
  ASSERT_TRUE(ok(opened));
  // The file now holds 14 bytes, but the size was checked at 10. Only the limit that read_to_end
  // applies itself can catch the growth.
  std::ofstream(root_ / "growing", std::ios::app) << "more";
  auto read = read_to_end(std::get<ReadableFile>(opened).fd.get(), 10);
  ASSERT_FALSE(ok(read));
  EXPECT_EQ(error_of(read).kind, Failure::kTooLarge);
}

}  // namespace
}  // namespace qx::files
