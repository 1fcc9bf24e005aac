/*
 * Walks a folder tree depth first through descriptors, showing each folder's listing to a visitor
 * before going into its subfolders. Walk keeps an explicit stack with one Level for each folder
 * between the top and the current one: enter lists the deepest level, and run opens its next
 * subfolder or pops it. To bound the descriptors held, hold closes shallow levels, and fd_at
 * reopens them by name when the walk comes back. Each folder opened below the top must still have
 * the identity its listing showed, so a swapped folder ends the walk with an error.
 */
#include "common/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qx::files {
namespace {

// An empty folder stands for the top, so its children get no leading slash: "" and "a" give "a",
// then "a" and "b" give "a/b".
std::string joined(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// Opens the subfolder `name` of `parent`, which its listing showed as `expected`.
std::variant<UniqueFd, WalkError> open_child(int parent, const std::string& name, FolderId expected,
                                             const std::string& relative) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved first, because the fstatat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // Linux can report a link as ENOTDIR when O_DIRECTORY and O_NOFOLLOW are combined, so the name
    // is looked at again to tell a link from another kind of file.
    if (err == ELOOP ||
        (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
      return WalkError{WalkFault::kLinked, err, relative};
    if (err == ENOTDIR) return WalkError{WalkFault::kChanged, err, relative};
    return WalkError{WalkFault::kOpen, err, relative};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return WalkError{WalkFault::kOpen, errno, relative};
  // The name may by now lead to a different real folder, which the open flags cannot notice. The
  // error number is 0 because no call failed.
  if (id_of(st) != expected) return WalkError{WalkFault::kChanged, 0, relative};
  return fd;
}

std::variant<std::vector<TreeEntry>, WalkError> list_entries(int folder,
                                                             const std::string& relative) {
  auto names = list_names(folder);
  if (names.index() == 1) {
    WalkError error = std::get<1>(std::move(names));
    // list_names knows only a descriptor and leaves the path empty, so it is filled in here.
    error.relative = relative;
    return error;
  }
  std::vector<TreeEntry> entries;
  entries.reserve(std::get<0>(names).size());
  for (std::string& name : std::get<0>(names)) {
    TreeEntry entry{std::move(name), {}};
    // Links are described as themselves, so a link to a folder does not count as a subfolder in
    // enter. An entry that vanishes after the listing fails the whole listing.
    if (::fstatat(folder, entry.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
      return WalkError{WalkFault::kEntry, errno, joined(relative, entry.name)};
    entries.push_back(std::move(entry));
  }
  return entries;
}

// One folder on the way from the top to the folder being walked.
struct Level {
  std::string name;  // within its parent
  std::string relative;
  FolderId id;
  UniqueFd fd;  // closed once evicted; never set for the top, which stays the caller's
  std::vector<std::pair<std::string, FolderId>> subfolders;
  // Index of the subfolder to visit next; the level is finished when it reaches the size of the
  // list.
  std::size_t next = 0;
};

class Walk {
 public:
  Walk(int top, const std::function<bool(const TreeFolder&)>& visit) : top_(top), visit_(visit) {}

  std::optional<WalkError> run() {
    struct stat st {};
    if (::fstat(top_, &st) != 0) return WalkError{WalkFault::kOpen, errno, ""};
    levels_.push_back(Level{"", "", id_of(st), UniqueFd(), {}, 0});
    if (auto failed = enter()) return failed;
    while (!levels_.empty() && !stopped_) {
      Level& current = levels_.back();
      if (current.next == current.subfolders.size()) {
        // Popping the level closes its descriptor, so the count goes down with it. The top and
        // evicted levels were not counted.
        if (current.fd.valid()) --held_;
        levels_.pop_back();
        continue;
      }
      // Moved out, and the index advanced, before the push below, which may reallocate levels_ and
      // leave `current` dangling.
      auto [name, id] = std::move(current.subfolders[current.next++]);
      const std::string relative = joined(current.relative, name);
      auto parent = fd_at(levels_.size() - 1);
      if (parent.index() == 1) return std::get<1>(std::move(parent));
      auto child = open_child(std::get<0>(parent), name, id, relative);
      if (child.index() == 1) return std::get<1>(std::move(child));
      levels_.push_back(Level{std::move(name), relative, id, std::get<0>(std::move(child)), {}, 0});
      // Called after the push, so that the new level is the one in use and cannot be evicted.
      hold(levels_.size() - 1);
      if (auto failed = enter()) return failed;
    }
    return std::nullopt;
  }

 private:
  // Lists the deepest level, shows it to the visitor and notes its subfolders.
  std::optional<WalkError> enter() {
    const std::size_t depth = levels_.size() - 1;
    auto fd = fd_at(depth);
    if (fd.index() == 1) return std::get<1>(std::move(fd));
    Level& level = levels_[depth];
    auto entries = list_entries(std::get<0>(fd), level.relative);
    if (entries.index() == 1) return std::get<1>(std::move(entries));
    const auto& listed = std::get<0>(entries);
    // A false answer ends the whole walk, not just this branch, and counts as success.
    if (!visit_(TreeFolder{level.relative, std::get<0>(fd), level.id, listed})) {
      stopped_ = true;
      return std::nullopt;
    }
    for (const TreeEntry& entry : listed)
      if (S_ISDIR(entry.st.st_mode)) level.subfolders.emplace_back(entry.name, id_of(entry.st));
    return std::nullopt;
  }

  // The descriptor of a level, reopening it (and closed levels above it) when it was evicted.
  std::variant<int, WalkError> fd_at(std::size_t depth) {
    if (depth == 0) return top_;
    if (levels_[depth].fd.valid()) return levels_[depth].fd.get();
    // Finds the nearest ancestor that is still open, or 0 for the top. With levels 1 to 3 all
    // closed, the loop below reopens 1, 2 and 3 in turn, each through its parent.
    std::size_t open = depth - 1;
    while (open > 0 && !levels_[open].fd.valid()) --open;
    for (std::size_t i = open + 1; i <= depth; ++i) {
      const int parent = i == 1 ? top_ : levels_[i - 1].fd.get();
      auto child = open_child(parent, levels_[i].name, levels_[i].id, levels_[i].relative);
      if (child.index() == 1) return std::get<1>(std::move(child));
      levels_[i].fd = std::get<0>(std::move(child));
      // This may close levels above i but not i itself, which the next round needs as its parent.
      hold(i);
    }
    return levels_[depth].fd.get();
  }

  // Counts the descriptor just opened at `depth` and closes the shallowest others beyond the
  // limit; every open level lies above `depth`, which is the one in use.
  void hold(std::size_t depth) {
    ++held_;
    // Starts at 1 because the top is not ours to close. If the limit were 2, opening level 3 with
    // 1 and 2 held would close level 1.
    for (std::size_t i = 1; held_ > kHeldFolders && i < depth; ++i) {
      if (!levels_[i].fd.valid()) continue;
      levels_[i].fd.reset();
      --held_;
    }
  }

  int top_;
  const std::function<bool(const TreeFolder&)>& visit_;
  std::vector<Level> levels_;
  std::size_t held_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::variant<std::vector<std::string>, WalkError> list_names(int folder) {
  // Opening "." gives a separate read position, so listing does not move that of the caller's
  // descriptor, as a dup would.
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return WalkError{WalkFault::kOpen, errno, ""};
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    // fdopendir takes over the descriptor only on success, so on failure it is closed here, after
    // errno is saved.
    const int err = errno;
    ::close(copy);
    return WalkError{WalkFault::kOpen, err, ""};
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    // The name is copied, since the entry may be overwritten by the next readdir.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return WalkError{WalkFault::kList, err, ""};
  return names;
}

std::optional<WalkError> walk_tree(int top, const std::function<bool(const TreeFolder&)>& visit) {
  return Walk(top, visit).run();
}

std::variant<UniqueFd, WalkError> reopen_folder(int top, std::string_view relative,
                                                FolderId expected) {
  UniqueFd current(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return WalkError{WalkFault::kOpen, errno, ""};
  std::string done;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    // From "a/b/c" this takes "a" and leaves "b/c"; without a slash, the rest is the last name and
    // the loop ends.
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    done = joined(done, name);
    // An empty name comes from a leading or doubled slash, so "a//b" is refused, while a single
    // trailing slash just ends the loop.
    if (name.empty() || name == "." || name == "..")
      return WalkError{WalkFault::kOpen, EINVAL, done};
    UniqueFd next(
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      struct stat st {};
      if (err == ELOOP || (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(st.st_mode)))
        return WalkError{WalkFault::kLinked, err, done};
      return WalkError{err == ENOTDIR ? WalkFault::kChanged : WalkFault::kOpen, err, done};
    }
    current = std::move(next);
  }
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return WalkError{WalkFault::kOpen, errno, done};
  // Only the final folder is compared with the expected identity; the ones on the way are merely
  // checked not to be links.
  if (id_of(st) != expected) return WalkError{WalkFault::kChanged, 0, done};
  return current;
}

}  // namespace qx::files
