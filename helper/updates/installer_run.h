// The verified installer as the program that runs: its bytes are copied into a sealed memory
// file, the sealed copy is what gets checked, and that same copy is executed from its
// descriptor, so bytes changed on disk after the check can never run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "helper/stop_watcher.h"

namespace qx::helper {

struct SealedProgram {
  UniqueFd fd;         // a memory file that can no longer be written, grown or shrunk
  std::int64_t bytes;  // its length
  std::string sha256;  // of its content, 64 upper-case hexadecimal digits
};

// Copies the open file from its start into a sealed memory file and measures the copy.
Result<SealedProgram> SealedCopy(int source, const StopSignal& stop);

struct ProgramEnd {
  bool finished = false;  // false: still running when the time limit passed
  int code = 0;           // exit code, or 128 + signal
};

// Starts the sealed program (argv[0] `name`, then `args`) without a shell, its standard
// streams on /dev/null, the descriptor `inherit` (unless negative) open in it as descriptor 3
// and nothing else of this process's, and waits up to `limit`.
Result<ProgramEnd> RunSealed(const SealedProgram& program, const std::string& name,
                             const std::vector<std::string>& args, int inherit,
                             std::chrono::milliseconds limit);

}  // namespace qx::helper
