// Every process the helper starts is started by a keeper process, so that all of them end
// when the helper ends in any way, also when it is killed. Where the kernel allows it the
// keeper is the first process of a new PID namespace (with a user namespace when not root):
// when the helper dies the keeper dies too (parent-death signal) and the kernel ends every
// process in the namespace. Otherwise the keeper is a child subreaper: orphaned descendants
// become its children, and when its channel to the helper closes it kills them all; the
// helper is a subreaper too, so that when the keeper itself is killed its descendants come
// to the helper, which kills them all. Only when both die at once can a descendant escape.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace qx::helper {

inline constexpr char kCannotSupervise[] = "Cannot supervise isolated processes.";

enum class KeeperMode { kNamespace, kSubreaper };

struct SpawnSpec {
  std::string exe;                // full path, no search
  std::vector<std::string> args;  // without the program name
  std::string working;            // working folder; empty keeps the keeper's
  std::vector<std::string> env;   // "NAME=value", the whole environment
  int stdin_fd = -1;              // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
};

class ProcessKeeper {
 public:
  // Starts the keeper. Call it while this process has a single thread.
  static Result<std::unique_ptr<ProcessKeeper>> start(bool allow_namespace = true);
  // Ends every process it started and waits for the keeper to end.
  ~ProcessKeeper();

  KeeperMode mode() const { return mode_; }
  // The process id, as this process sees it, of a process that the keeper's processes see
  // as `pid` (their own PID namespace gives other numbers); nothing when none runs.
  std::optional<int> host_pid(int pid) const;

  // Starts a program; the result is its process id as the keeper sees it. A program that
  // cannot be started gives the system's own error text.
  Result<int> spawn(const SpawnSpec& spec);
  // Kills that process itself (not what it started).
  void kill(int pid);
  // Waits for its end for at most `timeout` (forever when absent); its wait status.
  std::optional<int> wait(int pid, std::optional<std::chrono::milliseconds> timeout);

 private:
  ProcessKeeper(UniqueFd channel, int keeper_pid, KeeperMode mode);
  void listen();
  void receive_replies();
  // The keeper died while this process runs on: ends what it started.
  void end_orphans();

  UniqueFd channel_;
  int keeper_pid_;
  KeeperMode mode_;
  std::mutex send_mutex_;  // one request at a time
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::pair<int, int>> replies_;  // request -> (pid, errno)
  std::map<int, int> exits_;                              // pid -> wait status
  bool keeper_gone_ = false;
  std::atomic<bool> closing_{false};
  std::uint64_t next_request_ = 1;
  std::thread listener_;
};

// The keeper every workspace run sets up before it starts any child ("OwnChildren").
Status own_children(bool allow_namespace = true);
// The keeper set up by own_children, or none.
ProcessKeeper* process_keeper();
// Ends the processes of the keeper set up by own_children, at the end of the program.
void release_children();

}  // namespace qx::helper
