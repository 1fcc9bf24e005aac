// Plays a desktop installer that misbehaves: it installs nothing, waits
// QX_SCRIPTED_INSTALLER_MS milliseconds and ends with QX_SCRIPTED_INSTALLER_EXIT (0 when
// unset). When QX_SCRIPTED_INSTALLER_DESCRIPTORS names a file, the descriptors it inherited
// are written there first. It carries the build's identity, so the self-update accepts it as
// an installer.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testing/descriptor_listing.h"

int main() {
  if (const char* listing = std::getenv("QX_SCRIPTED_INSTALLER_DESCRIPTORS")) {
    const std::string seen = qx::testing::own_descriptors();
    std::ofstream(listing) << seen;
  }
  const char* wait = std::getenv("QX_SCRIPTED_INSTALLER_MS");
  const char* code = std::getenv("QX_SCRIPTED_INSTALLER_EXIT");
  if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(wait)));
  return code ? std::atoi(code) : 0;
}
