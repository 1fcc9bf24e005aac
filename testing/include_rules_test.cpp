// The include rules hold in this tree, and the check finds a planted include that breaks one
// (and lets the includes the rules allow pass) in a small tree of the test's own.
#include "testing/include_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/random_id.h"
#include "testing/unprivileged_user.h"

namespace qx::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test a small tree in a fresh temporary folder. The tree starts without platform/,
// config/ and helper/, so checking it also covers absent product folders.
class IncludeRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test programs running at the same time out of each other's trees.
    root_ = fs::temp_directory_path() / ("qx-includes-" + random_guid_hex().value());
    // A product file of each kind that keeps the rules, so a case adds only its own include.
    plant("src/standard/startup.cpp", "#include \"src/standard/setup.h\"\n");
    // Including platform/ is forbidden to common/ alone, so this line keeps the rules.
    plant("src/application/application.h", "#include \"platform/web_window.h\"\n");
    plant("common/url.cpp", "#include \"common/url.h\"\n#include <string>\n");
  }
  void TearDown() override {
    std::error_code ignored;
    // A locked folder could not be listed and so not removed, which is why its permissions come
    // back first. In tests that never made it, the error lands in `ignored`.
    fs::permissions(root_ / "src" / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }
  void plant(const std::string& file, const std::string& text) {
    fs::create_directories((root_ / file).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is written out
    // before a check reads the file.
    std::ofstream(root_ / file, std::ios::binary) << text;
  }

  fs::path root_;
};

TEST_F(IncludeRules, HoldInThisTree) {
  auto check = check_include_rules(QX_SOURCE_DIR);
  ASSERT_TRUE(check.ok()) << check.error();
  // Guards against a hollow pass: with a wrong source folder the check would find no product
  // folders, read 0 files and report no breaks.
  EXPECT_GT(check->files, 300u);
  std::string breaks;
  // Joined into one text so that a failure shows every broken rule at once.
  for (const auto& line : check->breaks) breaks += line + "\n";
  EXPECT_TRUE(check->breaks.empty()) << breaks;
}

TEST_F(IncludeRules, APlantedIncludeIsFoundAndAnAllowedOneIsNot) {
  struct Case {
    std::string file;
    std::string line;
    // The whole sentence is expected, so the wording of the rules in include_rules.cpp and these
    // texts have to change together.
    std::string found;  // empty: allowed
  };
  // Beyond plain includes, the forbidden rows cover blanks around the `#`, a path that climbs with
  // ".." and angle brackets. The allowed rows cover the left-out name endings, a testdata folder,
  // a file that is no source, and an include behind `//`, whose line does not begin with `#`.
  const std::vector<Case> cases = {
      {"src/productivity/menu.cpp", "#include \"src/standard/startup.h\"",
       "src/productivity/menu.cpp includes src/standard/startup.h: only src/standard/ includes "
       "start-up, setup, shell commands and the command layer"},
      {"src/desktop_session/controller/deep.h", "  #  include \"src/standard/command_layer.h\"",
       "src/desktop_session/controller/deep.h includes src/standard/command_layer.h: only "
       "src/standard/ includes start-up, setup, shell commands and the command layer"},
      {"src/private_runtime/links.cpp", "#include \"../standard/shell_commands.h\"",
       "src/private_runtime/links.cpp includes src/standard/shell_commands.h: only src/standard/ "
       "includes start-up, setup, shell commands and the command layer"},
      {"helper/run.cpp", "#include <src/standard/setup.h>",
       "helper/run.cpp includes src/standard/setup.h: only src/standard/ includes start-up, "
       "setup, shell commands and the command layer"},
      {"src/standard/fixture.h", "#include \"testing/page_script.h\"",
       "src/standard/fixture.h includes testing/page_script.h: no product file includes a test "
       "fixture"},
      {"platform/linux/x.c", "#include \"testing/listing_fault.h\"",
       "platform/linux/x.c includes testing/listing_fault.h: no product file includes a test "
       "fixture"},
      {"common/data_protection.cpp", "#include \"platform/secret_keyring.h\"",
       "common/data_protection.cpp includes platform/secret_keyring.h: common/ includes nothing "
       "from platform/"},
      // What the rules allow.
      {"src/standard/setup.cpp", "#include \"src/standard/startup.h\"", ""},
      {"src/desktop_session/main_window.cpp", "#include \"src/application/command_line.h\"", ""},
      {"helper/keyring.cpp", "#include \"platform/secret_keyring.h\"", ""},
      {"config/assets.h", "#include \"platform/web_window.h\"", ""},
      {"src/productivity/menu_window_test.cpp", "#include \"src/standard/command_layer.h\"", ""},
      {"src/desktop_session/welcome_page_probe.cpp", "#include \"src/standard/startup.h\"", ""},
      {"src/desktop_session/testdata/faults.c", "#include \"testing/listing_fault.h\"", ""},
      {"common/url_test.cpp", "#include \"platform/main_loop.h\"", ""},
      {"src/productivity/notes.txt", "#include \"src/standard/startup.h\"", ""},
      {"src/productivity/menu.cpp", "// #include \"src/standard/startup.h\"", ""},
  };
  for (const auto& c : cases) {
    // The include stands on the third line, so the check has to get past another directive and an
    // empty line to find it.
    plant(c.file, "#pragma once\n\n" + c.line + "\n");
    auto check = check_include_rules(root_);
    ASSERT_TRUE(check.ok()) << check.error();
    // The full list is compared, so an extra finding fails a case just as a missing one does.
    EXPECT_EQ(check->breaks,
              c.found.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.found})
        << c.file;
    // A file left behind would carry its break into the next case. Its folder stays, which adds
    // nothing to the check.
    fs::remove(root_ / c.file);
  }
}

TEST_F(IncludeRules, AFolderThatCannotBeListedFailsTheCheck) {
  plant("src/locked/hidden.cpp", "#include \"src/standard/startup.h\"\n");
  give_tree(root_);
  fs::permissions(root_ / "src" / "locked", fs::perms::none);
  // Permission bits do not keep root from listing a folder, so the check has to run as an ordinary
  // user to meet the error.
  auto answer = run_as_unprivileged([&]() -> std::string {
    auto check = check_include_rules(root_);
    return check.ok() ? "passed" : check.error();
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The path is given from the top of the tree, not from the temporary folder, so the expected
  // text is the same on each run.
  EXPECT_EQ(*answer, "The include check cannot read src/locked (Permission denied).");
}

}  // namespace
}  // namespace qx::testing
