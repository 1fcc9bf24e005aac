// The helper's standard output: one JSON value per line, each line written whole and
// flushed under one process-wide lock, so lines from different threads never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/helper_protocol.h"
#include "common/result.h"

namespace qx::helper {

// Makes sure descriptors 0 to 2 are open before the program opens anything else, so that no
// later descriptor (the keeper's channel, a lock file) takes their place. Closed input or
// error become /dev/null (input then ends at once); closed output fails, as no line could
// be written.
Status claim_standard_streams();

class HelperOutput {
 public:
  using ProgressView = std::function<void(const std::string& stage, const std::string& component,
                                          std::int64_t bytes, std::int64_t total)>;

  explicit HelperOutput(int fd) : fd_(fd) {}
  // An output whose reader has gone: lines are dropped, progress goes to `view` only.
  explicit HelperOutput(ProgressView view) : fd_(-1), view_(std::move(view)) {}

  // A failed write (standard output closed) is a failure of the run like any other.
  Status emit(const protocol::HelperLine& line);
  Status emit_value(const nlohmann::ordered_json& value);
  // The progress line with `remaining` and `eta` computed.
  Status progress(std::string stage, std::string component = {}, std::int64_t bytes = 0,
                  std::int64_t total = 0, double speed = 0);

 private:
  Status write_whole(const std::string& text);

  int fd_;
  ProgressView view_;
  std::mutex log_lock_;
};

}  // namespace qx::helper
