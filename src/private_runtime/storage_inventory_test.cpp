/*
 * Checks storage_inventory against folder trees built under a fresh temporary folder: which
 * folders get a row, how their bytes add up, and how symbolic links and failing listings are
 * refused. Each test fills the tree through the fixture, measures it, and TearDown removes it. A
 * link or a failed listing has to turn the whole answer into an error, never into a shorter or
 * smaller list.
 */
#include "src/private_runtime/storage_inventory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <set>

#include "testing/listing_fault.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-inventory-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    // The path is only composed here and no folder is created, so a test can begin with a root
    // that does not exist.
    root_ = base_ / "QuillmarSchool" / "Desktop2";
  }
  void TearDown() override { fs::remove_all(base_); }
  void file(const fs::path& relative, std::size_t size) {
    fs::create_directories((root_ / relative).parent_path());
    // The stream is a temporary: it closes at the end of the statement, so the full size is on
    // disk before anything is measured.
    std::ofstream(root_ / relative) << std::string(size, 'x');
  }
  fs::path base_, root_;
};

TEST_F(Inventory, RowsPerWorkspaceAndPerKnownComponentWithTheirSizes) {
  // A root that does not exist is an empty inventory and not an error, and so is an empty
  // "Workspaces" folder.
  EXPECT_EQ(*storage_inventory(root_), nlohmann::json::array());
  fs::create_directories(root_ / "Workspaces");
  EXPECT_EQ(*storage_inventory(root_), nlohmann::json::array());

  // Workspace `a` sums its files at every depth, 100 + 5 = 105, and `b` has a row of 0 bytes
  // although it holds only an empty folder. Under "stable" the match is exact: "Postgres" and
  // "other" give no row and add nothing to the 30.
  file("Workspaces/a/data/base", 100);
  file("Workspaces/a/log", 5);
  fs::create_directories(root_ / "Workspaces/b/empty");
  file("Registered/single", 7);
  file("Runtime/stable/postgres/bin/postgres", 30);
  file("Runtime/stable/Postgres/x", 1);
  file("Runtime/stable/other/x", 1);
  auto rows = storage_inventory(root_);
  ASSERT_TRUE(rows) << rows.error();
  // The order of the two workspaces is left open, so the rows are compared as a multiset, which
  // would still count two equal rows twice.
  std::multiset<std::string> seen;
  for (const auto& row : *rows) seen.insert(row.dump());
  EXPECT_EQ(seen,
            (std::multiset<std::string>{R"({"bytes":105,"name":"Local trial"})",
                                        R"({"bytes":0,"name":"Local trial"})",
                                        R"({"bytes":7,"name":"Protected personal workspace"})",
                                        R"({"bytes":30,"name":"postgres"})"}));
  // Categories keep their order.
  EXPECT_EQ((*rows)[2]["name"], "Protected personal workspace");
  // The two workspaces fill places 0 and 1 in either order, which fixes the places of the later
  // categories.
  EXPECT_EQ((*rows)[3]["name"], "postgres");
}

TEST_F(Inventory, LinksAreRefusedWhereverTheyAre) {
  file("Workspaces/a/data", 1);
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", root_ / "Workspaces/a/link");
  auto inside = storage_inventory(root_);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), "Storage changed or contains linked files.");
  // Each link is removed before the next is made, so that each refusal has a single cause.
  fs::remove(root_ / "Workspaces/a/link");

  fs::create_directory_symlink(base_ / "elsewhere", root_ / "Registered");
  auto category = storage_inventory(root_);
  ASSERT_FALSE(category);
  EXPECT_EQ(category.error(), "Linked storage requires review.");
  fs::remove(root_ / "Registered");

  // Here the root itself is a real folder, reached through a link one level higher.
  fs::create_directory_symlink(base_ / "QuillmarSchool", base_ / "linked");
  auto ancestor = storage_inventory(base_ / "linked" / "Desktop2");
  ASSERT_FALSE(ancestor);
  EXPECT_EQ(ancestor.error(), "Linked storage requires review.");
}

// A workspace 300 folders deep is measured by a process limited to 64 descriptors: the
// measuring holds a few, not one for each level.
TEST_F(Inventory, ADeepTreeIsMeasuredUnderALowDescriptorLimit) {
  fs::path deep = "Workspaces/deep";
  for (int level = 0; level < 300; ++level) deep /= "d";
  file(deep / "data", 12);
  file("Workspaces/deep/top", 3);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is lowered in a child, so the test process keeps its own. The child leaves through
  // _exit, which skips the fixture's clean-up of the folder both share, and reports by code: 0 for
  // the expected 12 + 3 = 15 bytes, 1 for an error, 2 for other rows.
  if (child == 0) {
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto rows = storage_inventory(root_);
    ::_exit(!rows                                                                      ? 1
            : *rows == nlohmann::json::parse(R"([{"name":"Local trial","bytes":15}])") ? 0
                                                                                       : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
}

// A listing that fails part-way is never a smaller workspace: in a category folder the
// inventory changed, inside an entry the entry cannot be measured.
TEST_F(Inventory, AListingThatFailsIsNeverASmallerFolder) {
  file("Workspaces/a/data/base", 100);
  file("Workspaces/a/data/more", 100);
  struct Case {
    int entries;  // delivered before the failure: the root's walk lists Workspaces, then `a`...
    const char* sentence;
  };
  // "Workspaces" lists ".", "..", "a" and its end: four calls; the walk of `a` comes next.
  const Case cases[] = {{0, kStorageInventoryChanged},
                        {2, kStorageInventoryChanged},
                        {4, kStorageChanged},
                        {6, kStorageChanged},
                        {9, kStorageChanged}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    testing::ListingFault fault(c.entries, EIO);
    auto rows = storage_inventory(root_);
    ASSERT_FALSE(rows) << rows->dump();
    EXPECT_EQ(rows.error(), c.sentence);
    // Shows that the fault really struck; without this an error of another origin could pass for
    // it.
    EXPECT_GT(fault.failures(), 0);
  }
  // The fault object ended with the loop body, so the same tree now measures 100 + 100 = 200.
  auto rows = storage_inventory(root_);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)[0]["bytes"], 200);
}

}  // namespace
}  // namespace qx
