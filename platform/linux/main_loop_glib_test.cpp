// The exit request and its code, seen from the loop that has not started yet, is running,
// or is entered while another thread asks. The request is once per process, so every case
// runs in a child of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/main_loop.h"

namespace qx::platform {
namespace {

// Runs `body` as a fresh process's main thread; its result is that process's exit code.
int exit_code_of(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int request_on_main_before_loop() {
  mark_main_thread();
  request_exit(2);
  return run_main_loop();
}

int first_request_decides() {
  mark_main_thread();
  request_exit(2);
  request_exit(0);
  std::thread([] { request_exit(5); }).join();
  return run_main_loop();
}

int request_from_worker_while_running() {
  mark_main_thread();
  post_to_main([] { std::thread([] { request_exit(2); }).detach(); });
  return run_main_loop();
}

// The main thread enters the loop the moment it sees the request: the code must be there.
int request_from_worker_as_loop_starts() {
  mark_main_thread();
  std::atomic<bool> go{false};
  std::thread worker([&go] {
    while (!go.load()) {
    }
    request_exit(2);
  });
  go.store(true);
  while (!exit_requested()) {
  }
  const int code = run_main_loop();
  worker.join();
  return code;
}

TEST(ExitRequest, TheLoopEndsWithTheFirstRequestedCode) {
  struct Case {
    const char* name;
    int (*body)();
  } cases[] = {
      {"asked on the main thread before the loop", request_on_main_before_loop},
      {"asked again with other codes", first_request_decides},
      {"asked from a worker while the loop runs", request_from_worker_while_running},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_code_of(c.body), 2) << c.name;
}

TEST(ExitRequest, ARequestSeenBeforeTheLoopCarriesItsCode) {
  // The race is narrow; many rounds make a request seen without its code show.
  for (int round = 0; round < 300; ++round)
    ASSERT_EQ(exit_code_of(request_from_worker_as_loop_starts), 2) << "round " << round;
}

}  // namespace
}  // namespace qx::platform
