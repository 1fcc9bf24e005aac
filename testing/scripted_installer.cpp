// Plays a desktop installer that misbehaves: it installs nothing, waits
// QX_SCRIPTED_INSTALLER_MS milliseconds and ends with QX_SCRIPTED_INSTALLER_EXIT (0 when
// unset). It carries the build's identity, so the self-update accepts it as an installer.
#include <chrono>
#include <cstdlib>
#include <thread>

int main() {
  const char* wait = std::getenv("QX_SCRIPTED_INSTALLER_MS");
  const char* code = std::getenv("QX_SCRIPTED_INSTALLER_EXIT");
  if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(wait)));
  return code ? std::atoi(code) : 0;
}
