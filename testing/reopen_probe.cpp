// Plays the installed desktop in self-update tests: when started it adds a line to
// $XDG_DATA_HOME/desktop-started and ends, so a test can see that it was reopened. The
// descriptors it inherited go to $XDG_DATA_HOME/desktop-descriptors first.
#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/descriptor_listing.h"

int main() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (!data || data[0] != '/') return 1;
  const std::string listing = qx::testing::own_descriptors();
  std::ofstream(std::string(data) + "/desktop-descriptors") << listing;
  std::ofstream out(std::string(data) + "/desktop-started", std::ios::app);
  out << "started\n";
  return out ? 0 : 1;
}
