/*
 * Reads, creates, removes and lists workspace files through a descriptor of their parent folder
 * instead of the full path. parent_of guards the path and opens that folder, and the operations on
 * single entries then name just the last component relative to it, so a later change to the path
 * above cannot redirect them. Failures come back as system errors, or as kLinkedPath where a link
 * was met.
 */
#include "helper/workspace/workspace_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/safe_files.h"
#include "common/system_error.h"
#include "common/tree_walk.h"
#include "helper/runtime_paths.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

Error file_error(const files::FileError& error) {
  if (error.kind == files::Failure::kLinked) return fail(kLinkedPath);
  return system_error(error.err);
}

Result<UniqueFd> parent_of(const fs::path& path) {
  if (auto guarded = Guard(path); !guarded) return std::move(guarded).take_error();
  if (!files::is_plain_name(path.filename().string())) return system_error(EINVAL);
  return open_folder_no_follow(path.parent_path());
}

}  // namespace

Result<std::optional<std::string>> read_workspace_file(const fs::path& file, std::size_t limit) {
  auto folder = parent_of(file);
  if (!folder) return std::move(folder).take_error();
  auto text = files::read_file(folder->get(), file.filename().string(), limit);
  if (files::ok(text)) return std::optional<std::string>(std::move(std::get<0>(text)));
  // Only a missing file gives the empty optional; a parent folder that cannot be opened has
  // already returned an error above.
  if (files::error_of(text).kind == files::Failure::kNotFound ||
      files::error_of(text).err == ENOENT)
    return std::optional<std::string>();
  return file_error(files::error_of(text));
}

Status write_new_file(const fs::path& file, std::string_view text) {
  auto folder = parent_of(file);
  if (!folder) return std::move(folder).take_error();
  // O_EXCL makes creation fail with EEXIST if the name is taken, even by a dangling link.
  UniqueFd fd(::openat(folder->get(), file.filename().c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return system_error(errno);
  // A write may take only part of the text: if 6 of 10 bytes are written, the next pass sends the
  // remaining 4. Empty text still creates an empty file.
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as EIO instead of looping forever.
    if (n <= 0) return system_error(n < 0 ? errno : EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return system_error(errno);
  return success();
}

Status remove_workspace_file(const fs::path& file) {
  auto folder = parent_of(file);
  if (!folder) return std::move(folder).take_error();
  auto removed = files::remove_file(folder->get(), file.filename().string());
  if (!files::ok(removed)) return file_error(files::error_of(removed));
  return success();
}

Result<bool> workspace_entry_exists(const fs::path& path) {
  auto folder = parent_of(path);
  if (!folder) {
    // A missing parent means a missing entry.
    std::error_code ec;
    // symlink_status does not follow links, so a parent that is a dangling link still counts as
    // present and the original error is returned.
    if (!fs::exists(fs::symlink_status(path.parent_path(), ec))) return false;
    return std::move(folder).take_error();
  }
  return files::exists(folder->get(), path.filename().string());
}

Result<std::vector<std::string>> workspace_entries(const fs::path& folder) {
  if (auto guarded = Guard(folder); !guarded) return std::move(guarded).take_error();
  auto fd = open_folder_no_follow(folder);
  if (!fd) return std::move(fd).take_error();
  auto names = files::list_names(fd->get());
  if (names.index() == 1) return system_error(std::get<1>(names).err);
  return std::get<0>(std::move(names));
}

}  // namespace qx::helper
