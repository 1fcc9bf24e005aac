/*
 * Tells the first process to claim a name from later ones, by a lock on a file in the user's
 * runtime directory. Only a lock already held elsewhere gives kSecond; a failure at any step
 * counts as first.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/instance_gate.h"

namespace qx::platform {

GateResult claim_instance_gate(std::string_view name) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || runtime_dir[0] != '/') return GateResult::kFirst;
  std::string file(name);
  for (char& c : file)
    if (c == '\\' || c == '/') c = '-';
  const std::string path = std::string(runtime_dir) + "/" + file + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return GateResult::kFirst;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return GateResult::kFirst;  // held until exit
  // Saved now, because close may change errno.
  const bool taken = errno == EWOULDBLOCK;
  ::close(fd);
  return taken ? GateResult::kSecond : GateResult::kFirst;
}

}  // namespace qx::platform
