// Tree walks against real folders: every folder shown once with its entries, a handful of
// descriptors whatever the shape of the tree (counted in /proc/self/fd, and under a low
// descriptor limit in a child process), links swapped in while walking refused, and listings
// that fail, or cannot start, reported as faults rather than as empty folders.
#include "common/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "common/random_id.h"
#include "testing/listing_fault.h"

namespace qx::files {
namespace {

namespace fs = std::filesystem;

int open_descriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  while (::readdir(dir)) ++count;
  ::closedir(dir);
  return count;
}

void write_file(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

UniqueFd open_dir(const fs::path& p) {
  return UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

class TreeWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qx-walk-" + random_guid_hex().value());
    fs::create_directories(base_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(base_ / "tree" / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(base_, ignored);
  }

  // Walks `top`, recording each folder's entries by relative path.
  std::optional<WalkError> walk(const fs::path& top,
                                std::map<std::string, std::set<std::string>>* seen = nullptr,
                                const std::function<void(const TreeFolder&)>& also = {}) {
    UniqueFd fd = open_dir(top);
    EXPECT_TRUE(fd.valid());
    return walk_tree(fd.get(), [&](const TreeFolder& folder) {
      if (seen) {
        EXPECT_FALSE(seen->contains(folder.relative)) << "shown twice: " << folder.relative;
        auto& names = (*seen)[folder.relative];
        for (const TreeEntry& e : folder.entries) names.insert(e.name);
      }
      if (also) also(folder);
      return true;
    });
  }

  fs::path base_;
};

TEST_F(TreeWalk, ShowsEveryFolderOnceParentsFirstAndNeverFollowsALink) {
  const fs::path tree = base_ / "tree";
  write_file(tree / "a" / "one");
  write_file(tree / "a" / "b" / "two");
  fs::create_directories(tree / "empty");
  write_file(base_ / "outside" / "secret");
  fs::create_directory_symlink(base_ / "outside", tree / "a" / "link");

  std::map<std::string, std::set<std::string>> seen;
  std::vector<std::string> order;
  const auto failed = walk(tree, &seen, [&](const TreeFolder& f) {
    order.push_back(f.relative);
    for (const TreeEntry& e : f.entries) {
      if (e.name == "link") {
        EXPECT_TRUE(S_ISLNK(e.st.st_mode));
      }
    }
  });
  ASSERT_FALSE(failed);
  const std::map<std::string, std::set<std::string>> expected{
      {"", {"a", "empty"}}, {"a", {"one", "b", "link"}}, {"a/b", {"two"}}, {"empty", {}}};
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(order.front(), "");
  EXPECT_LT(std::find(order.begin(), order.end(), "a"),
            std::find(order.begin(), order.end(), "a/b"));

  // A visitor that answers false ends the walk there.
  int shown = 0;
  UniqueFd fd = open_dir(tree);
  EXPECT_FALSE(walk_tree(fd.get(), [&](const TreeFolder&) { return ++shown < 2; }));
  EXPECT_EQ(shown, 2);
}

// Deep, broad and both: the walk holds the same few descriptors, and a child process limited
// to 24 descriptors walks each tree completely.
TEST_F(TreeWalk, HoldsAFewDescriptorsWhateverTheDepthOrBreadth) {
  struct Shape {
    const char* name;
    int chains;  // subfolders of the top
    int depth;   // folders in each chain
  };
  const Shape shapes[] = {{"deep", 1, 400}, {"broad", 3000, 1}, {"both", 60, 40}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const fs::path tree = base_ / shape.name;
    for (int c = 0; c < shape.chains; ++c) {
      fs::path p = tree / ("c" + std::to_string(c));
      for (int d = 1; d < shape.depth; ++d) p /= "d";
      write_file(p / "leaf");
    }
    const int before = open_descriptors();
    int most = 0;
    std::size_t folders = 0;
    const auto failed = walk(tree, nullptr, [&](const TreeFolder&) {
      ++folders;
      most = std::max(most, open_descriptors());
    });
    ASSERT_FALSE(failed) << failed->relative;
    EXPECT_EQ(folders, 1u + static_cast<std::size_t>(shape.chains * shape.depth));
    // The top is the test's own; the walk adds at most its held folders and the one shown.
    EXPECT_LE(most - before, static_cast<int>(kHeldFolders) + 1);
    EXPECT_EQ(open_descriptors(), before);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      UniqueFd top = open_dir(tree);
      // Whatever the test process already holds is closed first, so the limit is real.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != top.get()) ::close(fd);
      const rlimit limit{24, 24};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      std::size_t count = 0;
      const auto result = walk_tree(top.get(), [&](const TreeFolder&) { return ++count > 0; });
      ::_exit(result ? 1 : count == folders ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A folder replaced after its parent was listed: by a link, by another folder, or (deeper
// than the walk keeps open) while the walk is below it and must reopen it on the way back.
TEST_F(TreeWalk, AFolderSwappedWhileWalkingIsRefused) {
  struct Case {
    const char* name;
    int at_depth;    // the folder being shown when the swap happens
    bool with_link;  // a link, else another real folder
    WalkFault fault;
  };
  const Case cases[] = {
      {"link after listing", 0, true, WalkFault::kLinked},
      {"folder after listing", 0, false, WalkFault::kChanged},
      {"link while below", static_cast<int>(kHeldFolders) + 4, true, WalkFault::kLinked},
      {"folder while below", static_cast<int>(kHeldFolders) + 4, false, WalkFault::kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = base_ / ("swap-" + random_guid_hex().value());
    // tree/a/{x,y}/d/d/... : whichever of x and y comes first, the other is reached by
    // reopening `a` after the swap.
    for (const char* branch : {"x", "y"}) {
      fs::path p = tree / "a" / branch;
      for (int d = 0; d < 2 * static_cast<int>(kHeldFolders); ++d) p /= "d";
      write_file(p / "leaf");
    }
    write_file(base_ / "elsewhere" / "secret");
    bool swapped = false;
    const auto failed = walk(tree, nullptr, [&](const TreeFolder& f) {
      const int depth =
          f.relative.empty()
              ? 0
              : static_cast<int>(std::count(f.relative.begin(), f.relative.end(), '/')) + 1;
      if (swapped || depth != c.at_depth) return;
      swapped = true;
      fs::rename(tree / "a", base_ / ("old-" + random_guid_hex().value()));
      if (c.with_link)
        fs::create_directory_symlink(tree / ".." / "elsewhere", tree / "a");
      else
        fs::copy(base_ / "elsewhere", tree / "a", fs::copy_options::recursive);
    });
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->fault, c.fault);
    EXPECT_EQ(failed->relative, "a");
  }

  // Reopening a folder a walk showed: the same refusals.
  const fs::path tree = base_ / "reopen";
  write_file(tree / "a" / "b" / "file");
  write_file(base_ / "other" / "b" / "file");
  struct stat st {};
  ASSERT_EQ(::stat((tree / "a" / "b").c_str(), &st), 0);
  const FolderId b = id_of(st);
  UniqueFd top = open_dir(tree);
  auto opened = reopen_folder(top.get(), "a/b", b);
  ASSERT_EQ(opened.index(), 0u);
  fs::rename(tree / "a", base_ / "a-moved");
  fs::create_directory_symlink(base_ / "a-moved", tree / "a");
  auto linked = reopen_folder(top.get(), "a/b", b);
  ASSERT_EQ(linked.index(), 1u);
  EXPECT_EQ(std::get<1>(linked).fault, WalkFault::kLinked);
  fs::remove(tree / "a");
  fs::rename(base_ / "other", tree / "a");
  auto changed = reopen_folder(top.get(), "a/b", b);
  ASSERT_EQ(changed.index(), 1u);
  EXPECT_EQ(std::get<1>(changed).fault, WalkFault::kChanged);
}

// Listings that fail: part-way through (the file system's error from readdir), at the start
// (a folder that no longer exists to be listed), and a folder this user may not read.
TEST_F(TreeWalk, AListingThatFailsIsAFaultNotAnEmptyFolder) {
  const fs::path tree = base_ / "tree";
  for (int i = 0; i < 5; ++i) write_file(tree / "sub" / ("f" + std::to_string(i)));

  for (const int after : {0, 1, 3}) {
    SCOPED_TRACE(after);
    {
      UniqueFd fd = open_dir(tree / "sub");
      testing::ListingFault fault(after, EIO);
      auto names = list_names(fd.get());
      ASSERT_EQ(names.index(), 1u);
      EXPECT_EQ(std::get<1>(names).fault, WalkFault::kList);
      EXPECT_EQ(std::get<1>(names).err, EIO);
    }
    // In a walk: the top's listing takes four calls (".", "..", "sub", the end), then the
    // listing of `sub` fails.
    testing::ListingFault fault(after + 4, EIO);
    const auto failed = walk(tree);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->fault, WalkFault::kList);
    EXPECT_EQ(failed->relative, "sub");
  }

  // The task folder of a process that has ended cannot be listed any more, even by root.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) {
    ::pause();
    ::_exit(0);
  }
  UniqueFd fd = open_dir("/proc/" + std::to_string(gone) + "/fd");
  ASSERT_TRUE(fd.valid());
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  auto names = list_names(fd.get());
  ASSERT_EQ(names.index(), 1u);
  EXPECT_NE(std::get<1>(names).err, 0);

  // A folder without read permission, walked as a user the permission binds (root is not).
  write_file(tree / "locked" / "inside");
  fs::permissions(tree / "locked", fs::perms::none);
  const uid_t nobody = 65534;
  if (::geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(base_))
      ::lchown(e.path().c_str(), nobody, nobody);
    ::chown(base_.c_str(), nobody, nobody);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
      ::_exit(3);
    UniqueFd top = open_dir(tree);
    if (!top.valid()) ::_exit(4);
    const auto result = walk_tree(top.get(), [](const TreeFolder&) { return true; });
    ::_exit(!result                             ? 1
            : result->fault != WalkFault::kOpen ? 2
            : result->relative != "locked"      ? 5
            : result->err != EACCES             ? 6
                                                : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
}

}  // namespace
}  // namespace qx::files
