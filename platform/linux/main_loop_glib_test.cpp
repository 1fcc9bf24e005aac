// The exit request and its code, seen from the loop that has not started yet, is running,
// or is entered while another thread asks. The request is once per process, so every case
// runs in a child of its own.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

// Each quit signal runs the quit once, on the main thread, as the loop's work: the quit path
// there ends the loop with 0; a second signal of any of the three while it runs is ignored
// rather than ending the process.
TEST(QuitSignals, TheFirstSignalRunsTheQuitOnceAndLaterOnesAreIgnored) {
  for (const int first : {SIGTERM, SIGINT, SIGHUP}) {
    const int code = exit_code_of([first] {
      mark_main_thread();
      static int quits = 0;
      static bool on_main = false;
      on_quit_signals([] {
        ++quits;
        on_main = on_main_thread();
        // The quit path waits a moment (as for a workspace's stop) and then ends the loop.
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          request_exit(0);
        }).detach();
      });
      post_to_main([first] {
        ::kill(::getpid(), first);
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          for (int later : {SIGTERM, SIGINT, SIGHUP}) ::kill(::getpid(), later);
        }).detach();
      });
      const int loop = run_main_loop();
      return loop == 0 && quits == 1 && on_main ? 0 : 10 + quits;
    });
    EXPECT_EQ(code, 0) << ::strsignal(first);
  }
}

// A worker asks for the exit while the main thread waits to see the request and then enters
// the loop. The worker is held after every single instruction, so the main thread sees the
// request at the first instruction that makes it visible: its code must be there already.
TEST(ExitRequest, ARequestSeenBeforeTheLoopCarriesItsCode) {
  static std::atomic<bool> go{false};
  int tid_pipe[2], attached_pipe[2];
  ASSERT_EQ(pipe(tid_pipe), 0);
  ASSERT_EQ(pipe(attached_pipe), 0);
  const pid_t child = fork();
  if (child == 0) {
    mark_main_thread();
    post_to_main([] {});  // the loop's context exists before the worker adds to it
    std::thread worker([&] {
      const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
      if (write(tid_pipe[1], &tid, sizeof tid) != sizeof tid) _exit(90);
      while (!go.load()) {
      }
      request_exit(2);
    });
    char attached = 0;
    if (read(attached_pipe[0], &attached, 1) != 1) _exit(91);
    go.store(true);
    while (!exit_requested()) {
    }
    _exit(run_main_loop());
  }
  pid_t tid = 0;
  ASSERT_EQ(read(tid_pipe[0], &tid, sizeof tid), static_cast<ssize_t>(sizeof tid));
  int status = 0;
  const bool traced = ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0 &&
                      ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 &&
                      waitpid(tid, &status, __WALL) == tid;
  ASSERT_EQ(write(attached_pipe[1], "x", 1), 1);
  if (traced) {
    bool reaped = false;
    for (int step = 0; step < 200000; ++step) {
      if (ptrace(PTRACE_SINGLESTEP, tid, nullptr, nullptr) != 0) break;
      if (waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) {
        reaped = true;
        break;
      }
      usleep(200);
    }
    // The process may have ended while the worker was held: its end is reported to the
    // tracer, and the process's own end only after that.
    if (ptrace(PTRACE_DETACH, tid, nullptr, nullptr) != 0 && !reaped) waitpid(tid, &status, __WALL);
  }
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {tid_pipe[0], tid_pipe[1], attached_pipe[0], attached_pipe[1]}) close(fd);
  if (!traced) GTEST_SKIP() << "this system does not let the test trace its child";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace qx::platform
