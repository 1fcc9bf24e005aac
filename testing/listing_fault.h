// A folder listing that fails part-way, for tests: a program linked with qx_listing_fault has
// its calls to readdir wrapped (ld --wrap), and while a ListingFault lives, the readdir call
// after `entries` delivered entries fails with `err`. Every later call fails too, as a broken
// file system keeps failing. Thread: one fault at a time, set and cleared on the test's thread.
#pragma once

namespace qx::testing {

class ListingFault {
 public:
  explicit ListingFault(int entries, int err);
  ~ListingFault();
  ListingFault(const ListingFault&) = delete;
  ListingFault& operator=(const ListingFault&) = delete;
  // How many calls have failed so far.
  int failures() const;
};

}  // namespace qx::testing
