// The sentence for a failed system call: the system's own text for the error number, ended
// as a sentence. Thread-safe (strerror's texts are static on glibc).
#pragma once

#include <cstring>
#include <string>

#include "common/result.h"

namespace qx {

inline std::string system_text(int err) {
  return std::strerror(err) + std::string(".");
}

inline Error system_error(int err) {
  return fail(system_text(err));
}

}  // namespace qx
