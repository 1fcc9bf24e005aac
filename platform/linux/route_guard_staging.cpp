/*
 * Writes the route guard module, which is linked into the program as bytes, to a new private
 * folder so that it exists as a file on disk. The returned object owns the folder and removes it
 * when destroyed. A list of live folders backs this up: an exit handler removes those whose owner
 * was never destroyed.
 */
#include "platform/linux/route_guard_staging.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
// Only the addresses of these two symbols matter; their difference is the image's size.
extern const unsigned char qx_route_guard_image_start[];
extern const unsigned char qx_route_guard_image_end[];
}

namespace qx::platform {
namespace {

constexpr char kModuleName[] = "libqx-route-guard.so";

// A write may take only part of the data, so the loop moves on by what was accepted, and retries
// when a signal interrupts it.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Folders still staged: a host the program never destroys (it may live until the process ends)
// has its folder removed at exit.
std::vector<std::string>& staged_folders() {
  // Never deleted, so the list still exists when the exit handler walks it.
  static auto* folders = new std::vector<std::string>;
  return *folders;
}

void remove_folder(const std::string& folder) {
  ::unlink((folder + "/" + kModuleName).c_str());
  ::rmdir(folder.c_str());
}

std::string runtime_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative path is passed over in favour of the temporary folder.
  if (runtime && runtime[0] == '/') return runtime;
  return g_get_tmp_dir();
}

}  // namespace

std::unique_ptr<StagedRouteGuard> StagedRouteGuard::stage() {
  std::string pattern = runtime_base() + "/qx-route-guard-XXXXXX";
  // mkdtemp replaces the six X characters in place and so needs a writable, terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) {
    std::fprintf(stderr, "Quillmar School Desktop: no folder for the route guard\n");
    return nullptr;
  }
  // A static initializer runs once, so staging again does not register a second handler.
  static const bool cleanup_at_exit = [] {
    return std::atexit([] {
             for (const auto& folder : staged_folders()) remove_folder(folder);
           }) == 0;
  }();
  (void)cleanup_at_exit;
  // Made before the file is written, so that a failed return below removes the folder through the
  // destructor.
  std::unique_ptr<StagedRouteGuard> staged(new StagedRouteGuard(buffer.data()));
  staged_folders().push_back(staged->folder_);
  const int folder = ::open(staged->folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // O_EXCL insists on creating the file. Mode 0500 governs later opens, so this descriptor can
  // still write.
  const int fd = folder < 0 ? -1
                            : ::openat(folder, kModuleName,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500);
  const bool written =
      fd >= 0 &&
      write_all(fd, qx_route_guard_image_start,
                static_cast<std::size_t>(qx_route_guard_image_end - qx_route_guard_image_start));
  if (fd >= 0) ::close(fd);
  if (folder >= 0) ::close(folder);
  if (!written) {
    std::fprintf(stderr, "Quillmar School Desktop: the route guard could not be written\n");
    return nullptr;
  }
  return staged;
}

StagedRouteGuard::~StagedRouteGuard() {
  remove_folder(folder_);
  std::erase(staged_folders(), folder_);
}

}  // namespace qx::platform
