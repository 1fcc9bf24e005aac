#include "platform/linux/route_guard_staging.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
extern const unsigned char qx_route_guard_image_start[];
extern const unsigned char qx_route_guard_image_end[];
}

namespace qx::platform {
namespace {

constexpr char kModuleName[] = "libqx-route-guard.so";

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

std::string runtime_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return runtime;
  return g_get_tmp_dir();
}

}  // namespace

std::unique_ptr<StagedRouteGuard> StagedRouteGuard::stage() {
  std::string pattern = runtime_base() + "/qx-route-guard-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) {
    std::fprintf(stderr, "Quillmar School Desktop: no folder for the route guard\n");
    return nullptr;
  }
  std::unique_ptr<StagedRouteGuard> staged(new StagedRouteGuard(buffer.data()));
  const int folder = ::open(staged->folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  ::unlink((folder_ + "/" + kModuleName).c_str());
  ::rmdir(folder_.c_str());
}

}  // namespace qx::platform
