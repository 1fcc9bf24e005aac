// Plays a started program (the database, the backend, pg_restore) in descriptor tests: it
// writes what it inherited (testing/descriptor_listing.h) on standard output and ends.
#include <unistd.h>

#include <string>

#include "testing/descriptor_listing.h"

int main() {
  const std::string listing = qx::testing::own_descriptors();
  return ::write(1, listing.data(), listing.size()) == static_cast<ssize_t>(listing.size()) ? 0 : 1;
}
