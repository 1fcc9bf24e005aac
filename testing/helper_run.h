// The runtime helper program run by a test: its standard input held open until
// `close_input`, its output lines read with a deadline, and an optional command in front of
// it (another user, a keyring session).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qx::testing {

class HelperRun {
 public:
  // Runs `prefix` + `program` + `args`; `env` entries are added to the test's environment.
  HelperRun(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& prefix = {}, const std::vector<std::string>& env = {});
  ~HelperRun();  // closes the input; kills a run that has not been waited for
  HelperRun(const HelperRun&) = delete;
  HelperRun& operator=(const HelperRun&) = delete;

  pid_t pid() const { return pid_; }
  // The next line (without CR LF), or nothing at the end of output or after `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<std::string> all_lines();
  void write_input(const std::string& text);
  void close_input();
  int wait();
  void kill();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::optional<int> code_;
};

}  // namespace qx::testing
