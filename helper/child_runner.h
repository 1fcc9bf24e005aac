// How the helper starts outside programs: directly (no shell), under the process keeper, with
// a scrubbed environment, input written and then closed, output read line by line on reader
// threads that never outlive the child's object, and time-outs on the whole run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qx::helper {

using LineHandler = std::function<void(const std::string& line)>;

struct ChildCommand {
  std::string exe;                                       // full path of the program
  std::vector<std::string> args;                         // without the program name
  std::string working;                                   // working folder
  std::vector<std::pair<std::string, std::string>> env;  // added to the scrubbed environment
  std::optional<std::string> input;                      // ASCII text for standard input
};

// A started program with its output readers.
class RunningChild {
 public:
  virtual ~RunningChild() = default;  // stops and joins the readers; the process runs on
  virtual int pid() const = 0;        // as the process keeper knows it
  virtual bool has_exited() = 0;
  virtual void kill() = 0;  // the process itself, not what it started
  // Its exit code (128 + signal for a killed process), or nothing when `timeout` ran out.
  virtual std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Waits until both output streams have ended, at most until `deadline`; true when they did.
  virtual bool wait_for_output(std::chrono::steady_clock::time_point deadline) = 0;
};

// Starts the program; standard-output lines go to `on_line`, standard-error lines to
// `on_error` (dropped when empty). Handlers run on reader threads.
Result<std::unique_ptr<RunningChild>> start_child(const ChildCommand& command, LineHandler on_line,
                                                  LineHandler on_error = {});

// Runs the program to its end within `timeout` and returns its standard output, trimmed
// (collected up to about 4,096 characters unless `on_output` takes each line instead).
Result<std::string> run_child(const ChildCommand& command, std::chrono::milliseconds timeout,
                              LineHandler on_output = {});

// "Invalid process argument." for an argument holding a double quote, CR or LF.
Status check_argument(std::string_view arg);

// The helper's environment without the variables no child may inherit, then `extra` set.
std::vector<std::string> child_environment(
    const char* const* inherited, const std::vector<std::pair<std::string, std::string>>& extra);

// The error type (and missing module) named by a standard-error line, as "<type> <module>".
std::optional<std::string> error_identifier(std::string_view line);

}  // namespace qx::helper
