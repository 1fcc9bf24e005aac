/*
 * Turns paths into files, folders and locks without passing through a symbolic link. Guard gives
 * the early answer; the functions that open something then walk down from `/` without following
 * links, so a folder swapped for a link after the check is still refused. Writes, lock files and
 * private folders are made relative to the parent's open descriptor, not by looking the whole path
 * up again.
 */
#include "helper/runtime_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/random_id.h"
#include "common/safe_files.h"
#include "common/system_error.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

// File systems that live on another computer: the counterpart of a network share.
bool is_network_file_system(const fs::path& path) {
  constexpr long kRemote[] = {0x6969 /* nfs */, 0x517B /* smb */,
                              static_cast<long>(0xFF534D42) /* cifs */,
                              static_cast<long>(0xFE534D42) /* smb2 */, 0x01021997 /* v9fs */};
  // A path that statfs cannot query, such as one not created yet, is judged by the nearest
  // ancestor it can; if even the root fails, the path counts as local.
  fs::path probe = path;
  struct statfs info {};
  while (::statfs(probe.c_str(), &info) != 0) {
    if (probe == probe.root_path()) return false;
    probe = probe.parent_path();
  }
  for (long type : kRemote)
    if (static_cast<long>(info.f_type) == type) return true;
  return false;
}

Error file_error(const files::FileError& error) {
  if (error.kind == files::Failure::kLinked) return fail(kLinkedPath);
  return fail(std::strerror(error.err) + std::string("."));
}

// The folder that holds `path`, opened without following links, and the file's name.
Result<std::pair<UniqueFd, std::string>> open_parent(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!files::is_plain_name(name)) return system_error(EINVAL);
  auto parent = open_folder_no_follow(path.parent_path());
  if (!parent) return std::move(parent).take_error();
  return std::pair{std::move(*parent), name};
}

}  // namespace

Result<fs::path> FilePath(std::string_view text) {
  // A NUL would cut the path short in system calls, which would then act on a different file from
  // the one named.
  if (text.empty() || text.find('\0') != std::string_view::npos) return fail(kNotLocalDrive);
  std::error_code ec;
  fs::path full = fs::path(text).is_absolute() ? fs::path(text) : fs::current_path(ec) / text;
  if (ec || !full.is_absolute()) return fail(kNotLocalDrive);
  full = full.lexically_normal();
  // Normalising keeps a trailing slash: `/a/b/../c/` becomes `/a/c/`, which has no file name, so
  // its parent `/a/c` is taken. A bare `/` has no relative part and stays.
  if (full.has_relative_path() && !full.has_filename()) full = full.parent_path();
  if (is_network_file_system(full)) return fail(kNotLocalDrive);
  return full;
}

Status Guard(const fs::path& path) {
  fs::path current = path.lexically_normal();
  if (!current.is_absolute()) return fail(kNotLocalDrive);
  for (;;) {
    struct stat st {};
    // A failing lstat does not refuse, so components that do not exist yet pass and the walk goes
    // on up to the root.
    if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(kLinkedPath);
    if (current == current.root_path() || current.parent_path() == current) return success();
    current = current.parent_path();
  }
}

Result<UniqueFd> open_folder_no_follow(const fs::path& path) {
  const fs::path full = path.lexically_normal();
  if (!full.is_absolute()) return fail(kNotLocalDrive);
  auto root = files::open_root("/", false, false);
  if (!files::ok(root)) return file_error(files::error_of(root));
  auto folder = files::open_folder(std::get<0>(root).get(), full.relative_path(), false);
  if (!files::ok(folder)) return file_error(files::error_of(folder));
  return std::move(std::get<0>(folder));
}

Result<files::ReadableFile> OpenToRead(const fs::path& file, std::uint64_t limit,
                                       const char* refused, const char* too_large) {
  if (auto guarded = Guard(file); !guarded) return std::move(guarded).take_error();
  auto parent = open_parent(file);
  if (!parent) return std::move(parent).take_error();
  auto opened =
      files::open_for_reading(parent->first.get(), parent->second, files::Links::kRefuse, limit);
  if (files::ok(opened)) return std::move(std::get<files::ReadableFile>(opened));
  const auto& error = files::error_of(opened);
  if (error.kind == files::Failure::kTooLarge && (too_large || refused))
    return fail(too_large ? too_large : refused);
  if (error.kind == files::Failure::kNotRegular && refused) return fail(refused);
  return file_error(error);
}

Status Atomic(const fs::path& path, std::string_view text) {
  if (auto guarded = Guard(path); !guarded) return guarded;
  auto parent = open_parent(path);
  if (!parent) return std::move(parent).take_error();
  auto guid = random_guid_hex();
  if (!guid) return std::move(guid).take_error();
  const auto& [folder, name] = *parent;
  // The temporary name lies in the same folder, so the rename stays within it; the random part
  // keeps two writers from sharing a name.
  auto written =
      files::write_atomically_as(folder.get(), name, name + "." + *guid, text, 0600, true);
  if (!files::ok(written)) return file_error(files::error_of(written));
  return success();
}

Status PrivateFolder(const fs::path& folder) {
  if (auto guarded = Guard(folder); !guarded) return guarded;
  const fs::path full = folder.lexically_normal();
  const std::string name = full.filename().string();
  if (!files::is_plain_name(name)) return system_error(EINVAL);
  auto root = files::open_root("/", false, false);
  if (!files::ok(root)) return file_error(files::error_of(root));
  // Missing parents are made with 0777 less the umask; only the last folder is made private.
  auto parent =
      files::open_folder(std::get<0>(root).get(), full.parent_path().relative_path(), true, 0777);
  if (!files::ok(parent)) return file_error(files::error_of(parent));
  const int parent_fd = std::get<0>(parent).get();
  // An existing entry is accepted here because its type, owner, access entries and mode are
  // checked or set below.
  if (::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return system_error(errno);
  // From here on the open descriptor is used, so checks and changes reach one and the same folder
  // even if the name is replaced.
  UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    struct stat st {};
    // The error from the open may not tell a link from another non-folder, so the entry itself is
    // looked at.
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return fail(kLinkedPath);
    return system_error(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  // Comes before any change, so a folder of another user keeps its mode and entries even when root
  // runs this.
  if (st.st_uid != ::geteuid()) return fail(kForeignOwner);
  // Nothing but the owner: no extra entries, none handed down to new files.
  for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"})
    if (::fremovexattr(fd.get(), acl) != 0 && errno != ENODATA && errno != ENOTSUP &&
        errno != EOPNOTSUPP)
      return system_error(errno);
  // Must follow the removal of the access list: while one exists, the group bits of the mode set
  // its mask.
  if (::fchmod(fd.get(), 0700) != 0) return system_error(errno);
  return success();
}

Result<std::optional<HeldLock>> Lease(const fs::path& path) {
  if (auto guarded = Guard(path); !guarded) return std::move(guarded).take_error();
  auto parent = open_parent(path);
  if (!parent) return std::move(parent).take_error();
  const auto& [folder, name] = *parent;
  UniqueFd fd(
      ::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail(kLinkedPath);
    return system_error(errno);
  }
  // The lock belongs to this opening of the file, so a second Lease in the same process is refused
  // too. Close-on-exec keeps a started program from holding it on.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<HeldLock>();
    return system_error(errno);
  }
  return std::optional<HeldLock>(HeldLock{std::move(fd)});
}

Result<HeldLock> WorkspaceLease(const fs::path& root) {
  auto lock = Lease(root / "active.lock");
  if (!lock) return std::move(lock).take_error();
  if (!*lock) return fail(kWorkspaceInUse);
  return std::move(**lock);
}

}  // namespace qx::helper
