// Odd things planted where a program expects a file: a FIFO (whose blocking open would wait
// for a writer for ever), a folder, a bound socket, a link (to a FIFO, so that following it
// would hang too), a character device and a sparse file one byte over a limit. Test threads
// only; each call replaces whatever is at the path.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace qx::testing {

enum class OddFile { kFifo, kFolder, kSocket, kLink, kDevice, kOversize };

inline const char* odd_file_name(OddFile kind) {
  switch (kind) {
    case OddFile::kFifo:
      return "Fifo";
    case OddFile::kFolder:
      return "Folder";
    case OddFile::kSocket:
      return "Socket";
    case OddFile::kLink:
      return "Link";
    case OddFile::kDevice:
      return "Device";
    case OddFile::kOversize:
      return "Oversize";
  }
  return "?";
}

inline constexpr OddFile kOddFiles[] = {OddFile::kFifo, OddFile::kFolder, OddFile::kSocket,
                                        OddFile::kLink, OddFile::kDevice, OddFile::kOversize};

// Plants `kind` at `path` (its folder must exist); `limit` is the reader's size limit, for
// kOversize. An empty answer on success, else why it could not be planted (a device node
// needs root: the caller skips with that reason).
inline std::string plant_odd_file(const std::filesystem::path& path, OddFile kind,
                                  std::uint64_t limit = 0) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  const auto failed = [&](const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
  };
  switch (kind) {
    case OddFile::kFifo:
      if (::mkfifo(path.c_str(), 0600) != 0) return failed("mkfifo");
      return {};
    case OddFile::kFolder:
      if (::mkdir(path.c_str(), 0700) != 0) return failed("mkdir");
      return {};
    case OddFile::kSocket: {
      // Bound under a short name beside the path's folder, then moved into place: a socket
      // address holds little more than 100 bytes of path.
      char folder[] = "/tmp/qx-socket-XXXXXX";
      if (!::mkdtemp(folder)) return failed("mkdtemp");
      const std::string bound_at = std::string(folder) + "/s";
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, bound_at.c_str(), bound_at.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return failed("socket");
      const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::close(fd);  // the socket file stays behind
      std::string error;
      if (bound != 0)
        error = failed("bind");
      else if (::rename(bound_at.c_str(), path.c_str()) != 0)
        error = failed("rename");
      std::filesystem::remove_all(folder, ec);
      return error;
    }
    case OddFile::kLink: {
      // The link's target is a FIFO beside it: a reader that followed the link would hang.
      const std::filesystem::path target = path.native() + ".link-target";
      std::filesystem::remove_all(target, ec);
      if (::mkfifo(target.c_str(), 0600) != 0) return failed("mkfifo");
      if (::symlink(target.c_str(), path.c_str()) != 0) return failed("symlink");
      return {};
    }
    case OddFile::kDevice:
      // The null device's numbers; only root may make a node.
      if (::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
        return failed("mknod (a device node needs root)");
      return {};
    case OddFile::kOversize: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return failed("open");
      // Sparse: the size is over the limit without writing it.
      const int truncated = ::ftruncate(fd, static_cast<off_t>(limit + 1));
      ::close(fd);
      if (truncated != 0) return failed("ftruncate");
      return {};
    }
  }
  return "unknown kind";
}

// Ends a reader blocked on the FIFO at `path` (or behind the link at `path`): opening the
// write end lets a blocked open return. Used after a test has already failed.
inline void release_fifo(const std::filesystem::path& path) {
  for (const auto& p : {path, std::filesystem::path(path.native() + ".link-target")}) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace qx::testing
