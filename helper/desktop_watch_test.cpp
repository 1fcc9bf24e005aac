/*
 * Checks on live processes that only the exact parent pid yields a desktop descriptor, and that
 * the watcher's callback waits for the watched process to end. The first test relies on the test's
 * own parent; the second starts a child, watches it and kills it.
 */
#include "helper/desktop_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace qx::helper {
namespace {

using namespace std::chrono_literals;

TEST(DesktopWatch, OnlyTheParentNamedExactlyIsWatched) {
  const std::string parent = std::to_string(::getppid());
  struct Case {
    std::optional<std::string> text;
    bool watched;
  };
  // The twenty nines exceed even a 64-bit number: such text must be refused, not wrapped into the
  // number of some other process.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"", false},
      {"desktop", false},
      {parent + " ", false},
      {"+" + parent, false},
      {"0", false},
      {"-" + parent, false},
      {"99999999999999999999", false},
      {std::to_string(::getpid()), false},  // a live process that is not the parent
      {parent, true},
  };
  for (const auto& c : cases) {
    const auto desktop = open_parent_desktop(c.text ? c.text->c_str() : nullptr);
    EXPECT_EQ(desktop.has_value(), c.watched) << (c.text ? *c.text : "(unset)");
    if (desktop) {
      EXPECT_TRUE(desktop->valid());
    }
  }
}

TEST(DesktopWatch, TheEndOfTheDesktopAndNothingElseRunsTheEnd) {
  // A stand-in desktop: a process that runs until it is killed.
  char sleep_name[] = "sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_name, seconds, nullptr};
  pid_t desktop = -1;
  ASSERT_EQ(::posix_spawnp(&desktop, "sleep", nullptr, nullptr, argv, environ), 0);
  UniqueFd watched(static_cast<int>(::syscall(SYS_pidfd_open, desktop, 0)));
  ASSERT_TRUE(watched.valid());

  // std::function needs a copyable callable and std::promise can only be moved, so the promise is
  // shared. The pointer also keeps it alive for the detached thread.
  auto ended = std::make_shared<std::promise<void>>();
  auto seen = ended->get_future();
  watch_desktop(std::move(watched), [ended] { ended->set_value(); });
  // A timeout here shows that the callback does not run while the process is alive.
  EXPECT_EQ(seen.wait_for(300ms), std::future_status::timeout);

  ::kill(desktop, SIGKILL);
  // Seen once the process has ended, before anybody reaps it.
  EXPECT_EQ(seen.wait_for(5s), std::future_status::ready);
  ::waitpid(desktop, nullptr, 0);
}

}  // namespace
}  // namespace qx::helper
