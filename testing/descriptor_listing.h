// What a stand-in child inherited: its open descriptors, one "number target" line each in
// ascending order, without the one the listing itself reads through. Header-only so that the
// small stand-in programs need no library. Any thread.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace qx::testing {

inline std::string own_descriptors() {
  std::map<int, std::string> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "unreadable\n";
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[512] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    found[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  }
  ::closedir(dir);
  std::string out;
  for (const auto& [fd, target] : found) out += std::to_string(fd) + " " + target + "\n";
  return out;
}

}  // namespace qx::testing
