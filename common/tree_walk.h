// Folder listings and depth-first tree walks that never follow a link, hold a small fixed
// number of descriptors whatever the depth or breadth of the tree, and treat a failed listing
// as a failure, never as an empty folder.
//
// A walk reads each folder's entries completely into memory before it goes into the
// subfolders. A subfolder is opened beneath its parent with O_NOFOLLOW | O_DIRECTORY and must
// be the very folder (device and inode) that the parent's listing showed, so a link or another
// folder swapped in is refused. The folders on the way down are kept open only up to
// kHeldFolders; a deeper walk reopens a closed one the same way from the nearest open one.
//
// Thread: a walk runs on the calling thread; reopen_folder may run on several threads at once
// against the same top descriptor. Ownership: the top descriptor stays the caller's. Errors:
// a WalkError naming the failing step; callers turn it into their own sentence.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/unique_fd.h"

namespace qx::files {

// Folders below the top that a walk keeps open at once.
inline constexpr std::size_t kHeldFolders = 8;

enum class WalkFault {
  kOpen,     // a folder cannot be opened, or its listing cannot start
  kLinked,   // a folder on the way is, or has become, a link
  kChanged,  // a folder opened is not the one its parent listed
  kList,     // a listing failed part-way
  kEntry,    // an entry's own attributes cannot be read (it vanished, for one)
};

struct WalkError {
  WalkFault fault;
  int err;               // errno of the failing call; 0 for kChanged
  std::string relative;  // the folder or entry concerned, relative to the top
};

struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FolderId&, const FolderId&) = default;
};
inline FolderId id_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// One entry of a folder with its own attributes (a link is described, not followed).
struct TreeEntry {
  std::string name;
  struct stat st;
};

// A folder as a walk shows it: its path from the top ("" for the top, else "a/b"), its
// descriptor (open only while the visitor runs) and every entry it held.
struct TreeFolder {
  const std::string& relative;
  int fd;
  FolderId id;
  const std::vector<TreeEntry>& entries;
};

// The names in the open folder, without "." and "..", read through a descriptor of its own
// (the caller's offset is untouched).
std::variant<std::vector<std::string>, WalkError> list_names(int folder);

// Shows `visit` every folder of the tree of the open folder `top`, the top first, each before
// its subfolders. The visitor answers false to end the walk at once (keeping its own reason);
// a fault ends it with the fault.
std::optional<WalkError> walk_tree(int top, const std::function<bool(const TreeFolder&)>& visit);

// Opens the folder `relative` ("a/b", as a walk showed it) beneath `top` one component at a
// time without following links; it must still be the folder `expected`.
std::variant<UniqueFd, WalkError> reopen_folder(int top, std::string_view relative,
                                                FolderId expected);

}  // namespace qx::files
