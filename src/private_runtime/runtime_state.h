// Runtime: the private workspace runtime's state object, one poisonable lock around
// RuntimeState. A poisoned ("damaged") lock makes the runtime count as busy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/poison_mutex.h"

namespace qx {

enum class RuntimePhase : std::uint8_t { kIdle = 0, kStarting = 1, kReady = 2, kStopping = 3 };

// The write end of a running helper's standard input.
class HelperInput {
 public:
  virtual ~HelperInput() = default;
  virtual bool write_line(const std::string& line) = 0;
  virtual void close() = 0;
};

struct RuntimeState {
  std::unique_ptr<HelperInput> helper_stdin;
  std::optional<std::string> local_origin;
  std::optional<std::string> registered_workspace;
  std::optional<std::string> pending_url;
  nlohmann::json progress = nullptr;
  std::uint64_t lease_deadline = 0;
  bool app_closing = false;
  RuntimePhase phase = RuntimePhase::kIdle;
};

struct Runtime {
  PoisonMutex<RuntimeState> state;
};

}  // namespace qx
