/*
 * Moves, lists and deletes directory trees, and checks disk space. Moving and deleting open the
 * parent folder first and then act on a bare name relative to that descriptor, so swapping a
 * parent folder afterwards cannot redirect the operation. Deletion takes its complete work list
 * from the listing step before it unlinks anything. The two space functions are independent of the
 * tree code: one measures available bytes, the other compares such a figure with a requirement.
 */
#include "helper/slots/storage_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/system_error.h"
#include "common/tree_walk.h"
#include "helper/distribution/feed_reader.h"
#include "helper/runtime_paths.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

// The kernel checks for an existing target and renames in one step, failing with EEXIST, so no gap
// opens between check and move.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, RENAME_NOREPLACE));
}

// A dangling link counts as existing, since lstat looks at the link itself. Any lstat failure,
// even a permission error, reads as absent.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Status MoveOwnedDirectory(const fs::path& source, const fs::path& destination, StopSignal& stop) {
  // Guards and descriptors are renewed on every pass, because the paths may change during the
  // wait.
  for (int attempt = 0;; ++attempt) {
    if (stop.cancelled()) return fail(kCancelled);
    if (auto guarded = Guard(source); !guarded) return guarded;
    if (auto guarded = Guard(destination); !guarded) return guarded;
    auto from = open_folder_no_follow(source.parent_path());
    if (!from) return std::move(from).take_error();
    auto to = open_folder_no_follow(destination.parent_path());
    if (!to) return std::move(to).take_error();
    // The source itself must be a folder, not a link put in its place.
    struct stat st {};
    // A failed fstatat is not reported here; the rename below then fails and supplies the error.
    if (::fstatat(from->get(), source.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode))
      return fail(S_ISLNK(st.st_mode) ? kLinkedPath : "A runtime folder is not a folder.");
    if (rename_no_replace(from->get(), source.filename().c_str(), to->get(),
                          destination.filename().c_str()) == 0) {
      ::fsync(to->get());
      return success();
    }
    // Saved at once, because the lstat calls below can overwrite errno.
    const int err = errno;
    const bool refused = err == EACCES || err == EPERM;
    const bool destination_exists = err == EEXIST || exists_no_follow(destination);
    // EACCES and EPERM are retried even if the source cannot be seen; other errors only while it
    // still exists. An occupied destination ends the loop immediately.
    if (attempt >= 9 || destination_exists || (!refused && !exists_no_follow(source)))
      return system_error(err);
    // Waits grow from 200 ms to 1400 ms; nine of them add up to 7.2 s before the tenth and last
    // attempt.
    const auto wait = std::chrono::milliseconds(200 + 150 * attempt);
    if (stop.wait_for(wait)) return fail(kCancelled);
  }
}

Result<OwnedTree> ListOwnedTree(const fs::path& folder) {
  auto top = open_folder_no_follow(folder);
  if (!top) return top.error() == kLinkedPath ? fail(kLinkedTree) : std::move(top).take_error();
  std::vector<std::pair<std::size_t, fs::path>> folders;  // with their depth
  OwnedTree tree;
  bool linked = false;
  const auto fault = files::walk_tree(top->get(), [&](const files::TreeFolder& listed) {
    const fs::path path = listed.relative.empty() ? folder : folder / listed.relative;
    // Depth counts path components below the top: "" gives 0, "a" gives 1, "a/b" gives 2.
    const std::size_t depth = listed.relative.empty()
                                  ? 0
                                  : 1 + static_cast<std::size_t>(std::count(
                                            listed.relative.begin(), listed.relative.end(), '/'));
    folders.emplace_back(depth, path);
    for (const files::TreeEntry& entry : listed.entries) {
      if (S_ISLNK(entry.st.st_mode)) {
        linked = true;
        return false;
      }
      // Sockets, pipes and devices land here too, as unlinkat removes them like regular files.
      if (!S_ISDIR(entry.st.st_mode)) tree.files.push_back(path / entry.name);
    }
    return true;
  });
  // A folder that became a link, or another folder, while listing is refused like a link.
  if (linked) return fail(kLinkedTree);
  if (fault) {
    if (fault->fault == files::WalkFault::kLinked || fault->fault == files::WalkFault::kChanged)
      return fail(kLinkedTree);
    return system_error(fault->err);
  }
  // Breadth-first: each level of the tree before the next, so that the folders taken from the
  // last to the first come deepest first.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [depth, path] : folders) tree.folders.push_back(std::move(path));
  return tree;
}

Status RemoveOwnedTree(const fs::path& folder) {
  if (auto guarded = Guard(folder); !guarded) return guarded;
  // List everything first; a link anywhere stops the removal untouched.
  auto tree = ListOwnedTree(folder);
  if (!tree) return std::move(tree).take_error();
  const auto& [folders, files] = *tree;
  for (const fs::path& file : files) {
    if (auto guarded = Guard(file); !guarded) return guarded;
    auto parent = open_folder_no_follow(file.parent_path());
    if (!parent) return std::move(parent).take_error();
    // The first failure ends the removal, leaving earlier deletions in place.
    if (::unlinkat(parent->get(), file.filename().c_str(), 0) != 0) return system_error(errno);
  }
  // Children must go before their parents, since AT_REMOVEDIR only removes empty folders. An entry
  // created after the listing therefore makes this fail.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto guarded = Guard(*it); !guarded) return guarded;
    auto parent = open_folder_no_follow(it->parent_path());
    if (!parent) return std::move(parent).take_error();
    if (::unlinkat(parent->get(), it->filename().c_str(), AT_REMOVEDIR) != 0)
      return system_error(errno);
  }
  return success();
}

Status RequireSpace(std::int64_t free_bytes, std::int64_t required) {
  // Subtracting the reserve avoids the overflow that adding it to a huge requirement could cause.
  // With a reserve of 100 and 150 free, 50 passes and 51 fails.
  if (required < 0 || required > free_bytes - kSpaceReserve) return fail(kInsufficientSpace);
  return success();
}

Result<std::int64_t> FreeBytes(const fs::path& path) {
  fs::path probe = path;
  struct statvfs info {};
  // Climbs to the nearest ancestor that can be queried, so a path not yet created still gets an
  // answer.
  while (::statvfs(probe.c_str(), &info) != 0) {
    if (probe == probe.root_path() || probe.parent_path() == probe) return system_error(errno);
    probe = probe.parent_path();
  }
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize.
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

}  // namespace qx::helper
