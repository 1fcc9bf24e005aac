/*
 * Works on an open descriptor, so the folder tested is the one whose mode is changed.
 */
#include "common/own_folder.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qx::files {

bool own_folder(int fd, std::optional<mode_t> mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // 07777 includes setuid, setgid and sticky, so 02700 differs from 0700.
  if (!mode || (st.st_mode & 07777) == *mode) return true;
  return ::fchmod(fd, *mode) == 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) == *mode;
}

}  // namespace qx::files
