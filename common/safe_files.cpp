/*
 * File access relative to open folder descriptors, with failures returned as a FileError and never
 * thrown as such. Folders are opened one path component at a time without following links, and
 * files are then read, replaced or removed by a plain name inside such a folder. Reading goes
 * through an open step that rejects anything but a regular file within the limit, then a bounded
 * read. Writing goes through a temporary file that is renamed over the target.
 */
#include "common/safe_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/random_id.h"

namespace qx::files {
namespace {

// Tells a link from other causes. Linux reports ENOTDIR when O_DIRECTORY and O_NOFOLLOW meet a
// link, the same as for an ordinary file, so the entry itself is examined. ELOOP counts as a link
// even if that look fails.
FileError error_for(int folder, const char* name, int err) {
  if (err == ELOOP || err == ENOTDIR || err == EMLINK) {
    struct stat st {};
    if (folder >= 0 && ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      return {Failure::kLinked, err};
    if (err == ELOOP) return {Failure::kLinked, err};
  }
  if (err == ENOENT) return {Failure::kNotFound, err};
  return {Failure::kIo, err};
}

}  // namespace

// write may take only part of the bytes, so the rest is offered again until none is left; a signal
// before any were written just repeats the call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One path component and nothing more: no separator, no step to the same or parent folder, and no
// NUL, at which c_str() users would cut the name short.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

FileResult<UniqueFd> open_folder(int root, const std::filesystem::path& relative, bool create,
                                 mode_t mode) {
  // Opening "." yields a separate descriptor, so the walk can replace `current` while `root` stays
  // the caller's.
  UniqueFd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return FileError{Failure::kIo, errno};
  for (const auto& part : relative) {
    const std::string name = part.string();
    // A trailing slash yields an empty last component, which is skipped. ".." is refused below,
    // and so is the leading "/" of an absolute path.
    if (name.empty() || name == ".") continue;
    if (!is_plain_name(name)) return FileError{Failure::kIo, EINVAL};
    if (create) {
      // EEXIST is no failure here: the open below decides whether the existing entry is a real
      // folder. Such a folder keeps its mode.
      if (::mkdirat(current.get(), name.c_str(), mode) == 0) {
        // The new entry is flushed with its parent, so the folder survives a crash as well as
        // the files later flushed inside it. A file system without folder flushes says EINVAL.
        if (::fsync(current.get()) != 0 && errno != EINVAL) return FileError{Failure::kIo, errno};
      } else if (errno != EEXIST) {
        return error_for(current.get(), name.c_str(), errno);
      }
    }
    // O_NOFOLLOW covers only the last component of a path, so opening one name at a time is what
    // refuses a link at any level.
    const int fd =
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return error_for(current.get(), name.c_str(), errno);
    current.reset(fd);
  }
  return current;
}

FileResult<UniqueFd> open_root(const std::filesystem::path& path, bool create, bool refuse_link,
                               mode_t mode) {
  if (!path.is_absolute()) return FileError{Failure::kIo, EINVAL};
  if (create) {
    std::error_code ec;
    const bool created = std::filesystem::create_directories(path, ec);
    if (ec) {
      // A link where the folder should be is reported as such, not as an I/O failure.
      if (std::filesystem::is_symlink(std::filesystem::symlink_status(path)))
        return FileError{Failure::kLinked, ELOOP};
      return FileError{Failure::kIo, ec.value()};
    }
    // Only a folder made here gets our mode; an existing one (a shared data folder) keeps its own.
    if (created) ::chmod(path.c_str(), mode);
  }
  // Here only the last component is checked for a link; links higher up in `path` are followed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (refuse_link ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // Saved first, because lstat may overwrite errno.
    const int err = errno;
    struct stat st {};
    if (refuse_link && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return FileError{Failure::kLinked, err};
    return FileError{err == ENOENT ? Failure::kNotFound : Failure::kIo, err};
  }
  return UniqueFd(fd);
}

FileResult<ReadableFile> open_for_reading(int folder, const std::filesystem::path& path,
                                          Links links, std::uint64_t limit) {
  if (path.empty()) return FileError{Failure::kNotFound, ENOENT};
  // With O_NONBLOCK a FIFO without a writer opens at once and can be rejected by type. O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const int flags =
      O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::openat(folder, path.c_str(), flags));
  if (!fd.valid()) {
    const int err = errno;
    // A socket cannot be opened at all; it is as much "not a file" as a FIFO is.
    if (err == ENXIO || err == EOPNOTSUPP) return FileError{Failure::kNotRegular, err};
    if (links == Links::kRefuse) return error_for(folder, path.c_str(), err);
    // ENOTDIR means a parent in the path is not a folder, so the file cannot exist either.
    if (err == ENOENT || err == ENOTDIR) return FileError{Failure::kNotFound, err};
    return FileError{Failure::kIo, err};
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer holds for the very file that will be
  // read.
  if (::fstat(fd.get(), &st) != 0) return FileError{Failure::kIo, errno};
  if (!S_ISREG(st.st_mode))
    return FileError{Failure::kNotRegular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL};
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit)
    return FileError{Failure::kTooLarge, EFBIG};
  // O_NONBLOCK was needed only for the open; the caller gets an ordinary blocking descriptor.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return FileError{Failure::kIo, errno};
  return ReadableFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

FileResult<std::string> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return FileError{Failure::kIo, errno};
    }
    if (got == 0) break;
    // Tested before appending, so `out` never exceeds the limit; a file of exactly `limit` bytes
    // passes. This also catches a file that grew after its size was checked.
    if (out.size() + static_cast<std::size_t>(got) > limit)
      return FileError{Failure::kTooLarge, EFBIG};
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

FileResult<std::string> read_file(int folder, std::string_view name, std::size_t limit) {
  const std::string n(name);
  if (!is_plain_name(n)) return FileError{Failure::kIo, EINVAL};
  auto opened = open_for_reading(folder, n, Links::kRefuse, limit);
  if (!ok(opened)) return error_of(opened);
  return read_to_end(std::get<ReadableFile>(opened).fd.get(), limit);
}

// The entry itself is examined, so a dangling link exists. Any failure of the call, not just a
// missing entry, gives false.
bool exists(int folder, std::string_view name) {
  struct stat st {};
  return ::fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_link(int folder, std::string_view name) {
  struct stat st {};
  return ::fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

// Walks from "/" so that links are refused at every level: "/srv/data" is opened as "srv", then
// "data". `open_root` checks only the last.
FileResult<UniqueFd> open_absolute_folder(const std::filesystem::path& path, bool create,
                                          mode_t mode) {
  if (!path.is_absolute()) return FileError{Failure::kIo, EINVAL};
  UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return FileError{Failure::kIo, errno};
  return open_folder(root.get(), path.relative_path(), create, mode);
}

FileResult<std::monostate> write_atomically(int folder, std::string_view name,
                                            std::string_view bytes, mode_t mode) {
  auto id = random_id();
  if (!id) return FileError{Failure::kIo, EIO};
  // A random name keeps concurrent writers in one folder off each other's temporary files.
  return write_atomically_as(folder, name, *id + ".tmp", bytes, mode, false);
}

// Readers of `name` find either the old content or the complete new one, because the target
// changes only by the rename. With `keep_temp` the temporary file stays behind after a failure.
FileResult<std::monostate> write_atomically_as(int folder, std::string_view name,
                                               std::string_view temp_name, std::string_view bytes,
                                               mode_t mode, bool keep_temp) {
  const std::string target(name);
  const std::string temp(temp_name);
  if (!is_plain_name(target) || !is_plain_name(temp)) return FileError{Failure::kIo, EINVAL};
  // O_EXCL refuses a name already in use. That failure returns before `abandon` is defined, so the
  // existing file is not deleted.
  UniqueFd fd(
      ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return error_for(folder, temp.c_str(), errno);
  // Takes the error by value: errno is read before unlinkat can change it.
  const auto abandon = [&](int err) {
    if (!keep_temp) ::unlinkat(folder, temp.c_str(), 0);
    return FileError{Failure::kIo, err};
  };
  // Flushed before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return abandon(errno);
  // Released first, so the descriptor is closed once only, and closed by hand because close can
  // report a late write error.
  if (::close(fd.release()) != 0) return abandon(errno);
  // Both names lie in one folder. An existing target is replaced, and if it is a link, the link
  // itself is replaced and not what it points to.
  if (::renameat(folder, temp.c_str(), folder, target.c_str()) != 0) return abandon(errno);
  ::fsync(folder);
  return std::monostate{};
}

FileResult<std::monostate> remove_file(int folder, std::string_view name) {
  const std::string n(name);
  if (!is_plain_name(n)) return FileError{Failure::kIo, EINVAL};
  // A file already gone counts as removed. With flags 0 a folder is not removed but reported as a
  // failure.
  if (::unlinkat(folder, n.c_str(), 0) != 0 && errno != ENOENT)
    return FileError{Failure::kIo, errno};
  return std::monostate{};
}

}  // namespace qx::files
