// Owns an open directory stream.
#pragma once

#include <dirent.h>

#include <memory>

namespace qx::helper {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

}  // namespace qx::helper
