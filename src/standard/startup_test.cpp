#include "src/standard/startup.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(Flags, OnlyExactWholeArgumentsMatch) {
  struct Case {
    std::vector<std::string> args;
    bool clean, uninstall;
  } cases[] = {
      {{"/usr/bin/QuillmarSchoolDesktop"}, false, false},
      {{"prog", "--clean-unused-runtime"}, true, false},
      {{"--clean-unused-runtime", "prog"}, true, false},  // position does not matter
      {{"prog", "--uninstall-online-profile"}, false, true},
      {{"prog", "--Clean-Unused-Runtime"}, false, false},
      {{"prog", "--clean-unused-runtime=1"}, false, false},
      {{"prog", "-clean-unused-runtime"}, false, false},
      {{"prog", "--clean-unused-runtime "}, false, false},
      {{"prog", "--uninstall-online-profile=yes", "--UNINSTALL-ONLINE-PROFILE"}, false, false},
      {{"prog", "--uninstall-online-profile", "--clean-unused-runtime"}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_flag(c.args, kCleanUnusedRuntime), c.clean) << c.args.back();
    EXPECT_EQ(has_flag(c.args, kUninstallOnlineProfile), c.uninstall) << c.args.back();
  }
}

}  // namespace
}  // namespace qx
