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

// Work put off until the welcome page's first load runs then, once each, in the order it was
// put off (work it queues included), and at once when put off later; later loads run nothing.
TEST(AfterFirstMainLoad, RunsOnceInOrderAtTheFirstLoadAndAtOnceAfterIt) {
  Application app({"prog"});
  std::vector<std::string> ran;
  app.after_first_main_load([&] { ran.push_back("tray"); });
  app.after_first_main_load([&] {
    ran.push_back("update check");
    app.after_first_main_load([&] { ran.push_back("queued by work"); });
  });
  EXPECT_TRUE(ran.empty());
  app.main_load_done();
  EXPECT_EQ(ran, (std::vector<std::string>{"tray", "update check", "queued by work"}));
  app.main_load_done();
  EXPECT_EQ(ran.size(), 3u);
  app.after_first_main_load([&] { ran.push_back("late"); });
  EXPECT_EQ(ran.back(), "late");
}

}  // namespace
}  // namespace qx
