// Whole Unix seconds; 0 when the system clock is before 1970.
#pragma once

#include <chrono>
#include <cstdint>

namespace qx {

inline std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace qx
