// Starts a program for a test and reads its standard output line by line with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qx::testing {

class ChildProcess {
 public:
  // `env` entries replace or add to the test's own environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills the process if it still runs

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, or empty at end of output or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Waits for a line starting with `prefix`, discarding others.
  std::optional<std::string> wait_for_line(const std::string& prefix,
                                           std::chrono::milliseconds timeout);
  // The exit code, or empty when it did not end in time (or died of a signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void terminate();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace qx::testing
