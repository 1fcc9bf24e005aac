#include "helper/slots/preparing_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "helper/runtime_paths.h"
#include "helper/slots/storage_ops.h"
#include "helper/workspace/workspace_files.h"

namespace qx::helper {

namespace fs = std::filesystem;

bool IsPreparingName(std::string_view name) {
  if (!name.starts_with(kPreparingPrefix)) return false;
  const std::string_view guid = name.substr(std::strlen(kPreparingPrefix));
  return guid.size() == 32 && guid.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Status RemoveLeftExtractions(const fs::path& component_folder) {
  auto names = workspace_entries(component_folder);
  if (!names) return std::move(names).take_error();
  for (const std::string& name : *names) {
    if (!IsPreparingName(name)) continue;
    const fs::path folder = component_folder / name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(std::strerror(errno) + std::string("."));
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (auto removed = RemoveOwnedTree(folder); !removed && removed.error() != kLinkedTree)
      return removed;
  }
  return success();
}

}  // namespace qx::helper
