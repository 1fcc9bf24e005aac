// Plays the installed desktop in self-update tests: when started it adds a line to
// $XDG_DATA_HOME/desktop-started and ends, so a test can see that it was reopened.
#include <cstdlib>
#include <fstream>
#include <string>

int main() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (!data || data[0] != '/') return 1;
  std::ofstream out(std::string(data) + "/desktop-started", std::ios::app);
  out << "started\n";
  return out ? 0 : 1;
}
