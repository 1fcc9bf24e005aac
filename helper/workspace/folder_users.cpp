/*
 * Finds out whether a process works in a folder by walking the numeric entries of /proc and
 * comparing each one's cwd link with the folder's resolved path. FolderInUse makes a single pass,
 * and AwaitFolderUnused repeats that pass until nobody is found or the time runs out. Processes
 * can start, end or change folder during a pass, so an answer holds only for the moment it was
 * taken.
 */
#include "helper/workspace/folder_users.h"
#include "common/system_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

// The working folder of process `pid`, or nothing when it ended or is not ours to see.
std::optional<std::string> working_folder(int proc, const char* pid) {
  char target[PATH_MAX + 1];
  const std::string link = std::string(pid) + "/cwd";
  const ssize_t n = ::readlinkat(proc, link.c_str(), target, PATH_MAX);
  if (n <= 0) return std::nullopt;
  // readlinkat writes no terminating zero, so the returned length sets the end of the text.
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

Result<bool> FolderInUse(const fs::path& folder) {
  struct Free {
    void operator()(char* p) const { ::free(p); }
  };
  std::unique_ptr<char, Free> resolved(::realpath(folder.c_str(), nullptr));
  // A folder that does not exist cannot be in use, so ENOENT is an answer and not an error.
  if (!resolved) return errno == ENOENT ? Result<bool>(false) : system_error(errno);
  const std::string exact = resolved.get();
  // The trailing slash keeps siblings apart: for /w/run, the folder /w/run/a matches but /w/run2
  // does not.
  const std::string below = exact + "/";
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return system_error(errno);
  DIR* listing = ::fdopendir(proc);
  if (!listing) {
    // close may overwrite errno, so the reason is kept first.
    const int err = errno;
    ::close(proc);
    return system_error(err);
  }
  struct CloseListing {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // After fdopendir the stream owns the descriptor, so closedir is the one close for both.
  std::unique_ptr<DIR, CloseListing> owned(listing);
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) return system_error(errno);
      return false;
    }
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name))
      continue;
    const auto cwd = working_folder(::dirfd(listing), name);
    if (cwd && (*cwd == exact || cwd->starts_with(below))) return true;
  }
}

Result<bool> AwaitFolderUnused(const fs::path& folder, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto used = FolderInUse(folder);
    if (!used) return std::move(used).take_error();
    // The scan comes before the deadline test, so even a zero limit gets one real answer.
    if (!*used) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qx::helper
