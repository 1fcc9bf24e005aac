/*
 * Wraps both readdir variants behind one set of atomic counters, which a ListingFault object arms
 * on construction and disarms on destruction.
 */
#include "testing/listing_fault.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> armed{false};
std::atomic<int> remaining{0};
std::atomic<int> error_number{0};
std::atomic<int> failed{0};

bool fails_now() {
  if (!armed.load()) return false;
  // fetch_sub returns the value before the subtraction: with 2 entries, calls see 2 and 1 and
  // pass, then 0 fails, and negative values keep failing.
  if (remaining.fetch_sub(1) > 0) return false;
  ++failed;
  errno = error_number.load();
  return true;
}

}  // namespace

extern "C" {
struct dirent* __real_readdir(DIR* dir);
struct dirent64* __real_readdir64(DIR* dir);

struct dirent* __wrap_readdir(DIR* dir) {
  return fails_now() ? nullptr : __real_readdir(dir);
}
struct dirent64* __wrap_readdir64(DIR* dir) {
  return fails_now() ? nullptr : __real_readdir64(dir);
}
}

namespace qx::testing {

ListingFault::ListingFault(int entries, int err) {
  remaining = entries;
  error_number = err;
  failed = 0;
  armed = true;
}

ListingFault::~ListingFault() {
  armed = false;
}

int ListingFault::failures() const {
  return failed.load();
}

}  // namespace qx::testing
