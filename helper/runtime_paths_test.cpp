/*
 * Exercises the path rules against real folders, links and locks under the temporary folder. Each
 * fixture test gets its own `root` and a sibling `outside` that links point at, so a write that
 * slipped through a link would show up there. Besides the returned sentences, the tests look at
 * what is left on disk.
 */
#include "helper/runtime_paths.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/random_id.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh runtime root with a folder outside it that links may point at.
class RuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test runs side by side from sharing a folder.
    base_ = fs::temp_directory_path() / ("qx-paths-" + random_guid_hex().value());
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  void TearDown() override { fs::remove_all(base_); }
  // True only while nothing at all lies in `outside`, so a test that plants a file there counts
  // entries instead.
  bool outside_untouched() const { return fs::is_empty(outside_); }

  fs::path base_, root_, outside_;
};

TEST(FilePath, MakesPathsFullAndRefusesWhatIsNoLocalPath) {
  EXPECT_EQ(FilePath("/a/b/../c/").value(), "/a/c");
  EXPECT_EQ(FilePath("/a//b").value(), "/a/b");
  EXPECT_EQ(FilePath("relative/x").value(), fs::current_path() / "relative/x");
  EXPECT_EQ(FilePath("").error(), "A local Windows drive is required.");
  // 502 characters, with a first component of 300, longer than common Linux file systems allow.
  // Such a path cannot be queried, so the file system check climbs to `/`, and the text comes back
  // unshortened.
  const std::string deep = "/" + std::string(300, 'd') + "/" + std::string(200, 'e');
  EXPECT_EQ(FilePath(deep).value(), deep);
}

TEST_F(RuntimeFolder, GuardRefusesALinkAtThePathOrAnyAncestor) {
  fs::create_directory_symlink(outside_, root_ / "linked");
  fs::create_directory_symlink(outside_, base_ / "root-link");
  // Guard climbs through `base_` to the root, so this also needs a temporary folder reached
  // without links.
  EXPECT_TRUE(Guard(root_ / "Registered" / "missing" / "file").ok());
  EXPECT_EQ(Guard(root_ / "linked").error(), kLinkedPath);
  // The missing tail is passed over and the link above it is still found.
  EXPECT_EQ(Guard(root_ / "linked" / "not-there" / "x").error(), kLinkedPath);
  EXPECT_EQ(Guard(base_ / "root-link" / "active.lock").error(), kLinkedPath);
}

TEST_F(RuntimeFolder, NothingIsWrittenThroughALinkAtTheRootOrAnAncestor) {
  fs::create_directories(root_ / "Desktop");
  fs::create_directory_symlink(outside_, base_ / "root-link");
  fs::create_directory_symlink(outside_, root_ / "Workspaces");
  // An old file to prove that neither its text nor the number of entries beside it changes.
  std::ofstream(outside_ / "victim") << "old";
  const fs::path attempts[] = {base_ / "root-link" / "preferences.json",
                               root_ / "Workspaces" / "preferences.json"};
  for (const auto& path : attempts) {
    EXPECT_EQ(Atomic(path, "new").error(), kLinkedPath) << path;
    // The link check comes before any folder is made, so it does not matter that the name looks
    // like a file.
    EXPECT_EQ(PrivateFolder(path).error(), kLinkedPath) << path;
    EXPECT_EQ(Lease(path).error(), kLinkedPath) << path;
  }
  EXPECT_EQ(WorkspaceLease(base_ / "root-link").error(), kLinkedPath);
  // A link in place of the file itself is refused too.
  fs::create_symlink(outside_ / "victim", root_ / "Desktop" / "preferences.json");
  EXPECT_EQ(Atomic(root_ / "Desktop" / "preferences.json", "new").error(), kLinkedPath);
  EXPECT_EQ(read(outside_ / "victim"), "old");
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "victim");
  // One entry means no temporary or lock file was left behind the link either.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
}

TEST_F(RuntimeFolder, ALinkSwappedInAfterTheCheckIsStillRefusedAtUse) {
  // The check passes on a real folder; then the folder becomes a link before the write.
  const fs::path folder = root_ / "Desktop";
  fs::create_directories(folder);
  // Shows that the refusals below come from opening each component, not from Guard.
  ASSERT_TRUE(Guard(folder / "preferences.json").ok());
  fs::remove(folder);
  fs::create_directory_symlink(outside_, folder);
  auto opened = open_folder_no_follow(folder);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), kLinkedPath);
  // Even a write that skips its own check cannot pass through the swapped component.
  auto inner = open_folder_no_follow(folder / "sub");
  // `sub` does not exist in `outside`, yet the link is what gets reported, because components are
  // opened in order.
  EXPECT_EQ(inner.error(), kLinkedPath);
  EXPECT_TRUE(outside_untouched());
}

TEST_F(RuntimeFolder, AtomicReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
  const fs::path file = root_ / "catalog.accepted";
  ASSERT_TRUE(Atomic(file, "first").ok());
  ASSERT_TRUE(Atomic(file, "second, longer text \xC3\xA9").ok());
  EXPECT_EQ(read(file), "second, longer text \xC3\xA9");
  // Only `catalog.accepted` remains, so both temporaries were renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  // Atomic does not create a missing parent, unlike PrivateFolder.
  EXPECT_EQ(Atomic(root_ / "missing-folder" / "x", "y").error(), "No such file or directory.");
}

TEST_F(RuntimeFolder, AFailedReplacementKeepsWhatWasThereAndLeavesItsTemporary) {
  // A folder where the file should be: the final rename fails.
  const fs::path target = root_ / "staged.json";
  fs::create_directories(target);
  std::ofstream(target / "kept") << "old";
  EXPECT_FALSE(Atomic(target, "new").ok());
  EXPECT_EQ(read(target / "kept"), "old");
  int temporaries = 0;
  for (const auto& entry : fs::directory_iterator(root_)) {
    const std::string name = entry.path().filename().string();
    // `staged.json.` is 12 characters and the random hex part 32, so the whole name has 44.
    if (name.starts_with("staged.json.") && name.size() == 12 + 32) {
      ++temporaries;
      EXPECT_EQ(read(entry.path()), "new");
    }
  }
  EXPECT_EQ(temporaries, 1);
}

TEST_F(RuntimeFolder, PrivateFolderCreatesParentsAndKeepsOnlyTheOwner) {
  const fs::path folder = root_ / "Registered" / "0f8fad5bd9cb469fa16570867728950e";
  ASSERT_TRUE(PrivateFolder(folder).ok());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // Opened up to everyone to show that a second call tightens an existing folder.
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(PrivateFolder(folder).ok());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RuntimeFolder, PrivateFolderRefusesAFolderOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another account";
  const fs::path folder = root_ / "Workspaces";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  // An identifier other than root's is enough, since the owner is compared with the effective
  // user.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(PrivateFolder(folder).error(), kForeignOwner);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::all);  // unchanged
}

TEST_F(RuntimeFolder, LocksAreTakenAtOnceOrRefusedAtOnce) {
  auto first = WorkspaceLease(root_);
  ASSERT_TRUE(first.ok()) << first.error();
  const int flags = ::fcntl(first->fd.get(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  // Refused within one process because each call opens the file anew and flock ties the lock to
  // that opening.
  auto second = WorkspaceLease(root_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kWorkspaceInUse);

  const fs::path download = root_ / "Updates" / "stable";
  fs::create_directories(download);
  auto update = Lease(download / "download.lock");
  ASSERT_TRUE(update.ok() && update->has_value());
  auto busy = Lease(download / "download.lock");
  // A busy Lease is a success holding nothing; WorkspaceLease is what turns that into an error.
  ASSERT_TRUE(busy.ok());
  EXPECT_FALSE(busy->has_value());
  update->reset();
  *first = HeldLock{};  // closing the file releases the lock
  auto again = WorkspaceLease(root_);
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace qx::helper
