/*
 * Spawns a program with its standard input and output on pipes, hands its output back line by line
 * and keeps its exit code once it is reaped. Bytes read beyond a newline stay in a buffer, so line
 * and all_lines share one position in the stream. wait has no deadline, so a program that reads
 * its input to the end needs close_input first.
 */
#include "testing/helper_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace qx::testing {

using Clock = std::chrono::steady_clock;

HelperRun::HelperRun(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& prefix, const std::vector<std::string>& env) {
  std::vector<std::string> all = prefix;
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  // These pointers refer into the strings of `all`, so they are gathered only once it has its
  // final size.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, while the copies made on 0 and 1
  // survive. A child that inherited in[1] would never see the end of its own input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (spawned != 0) throw std::runtime_error("cannot start " + all[0]);
}

HelperRun::~HelperRun() {
  close_input();
  if (pid_ > 0 && !code_) kill();
  if (output_ >= 0) ::close(output_);
}

std::optional<std::string> HelperRun::line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the deadline is looked at, so one call can read several
    // lines and later calls return them without polling.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string l = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      return l;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{output_, POLLIN, 0};
    // A timeout and an interrupted poll both go round again, where the time left is worked out
    // afresh.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> HelperRun::all_lines() {
  std::vector<std::string> lines;
  while (auto l = line()) lines.push_back(*l);
  return lines;
}

void HelperRun::write_input(const std::string& text) {
  if (input_ >= 0) [[maybe_unused]]
    auto n = ::write(input_, text.data(), text.size());
}

void HelperRun::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

int HelperRun::wait() {
  // A child can be reaped only once, so later calls answer from the stored code.
  if (code_) return *code_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL is 9 and gives
  // 137.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *code_;
}

void HelperRun::kill() {
  ::kill(pid_, SIGKILL);
  // Reaps the killed child, so no zombie stays behind and the destructor sees a code.
  wait();
}

}  // namespace qx::testing
