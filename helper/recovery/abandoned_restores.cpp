#include "helper/recovery/abandoned_restores.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "common/system_error.h"
#include "helper/recovery/trial_markers.h"
#include "helper/runtime_paths.h"
#include "helper/slots/storage_ops.h"
#include "helper/workspace/folder_users.h"
#include "helper/workspace/workspace_files.h"
#include "helper/workspace/workspace_layout.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

// Long enough for a killed helper's keeper to end its server and backend.
constexpr std::chrono::seconds kServerEndWait{10};

bool is_hex32(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What a restore makes in its folder: the workspace entries, the half-made cluster, the
// database's bootstrap password file and the identity file's temporary file
// ("identity.json.<guid>", left when the restore was killed while writing it).
bool is_restore_entry(const std::string& name) {
  if (std::find(kClearableEntries.begin(), kClearableEntries.end(), name) !=
          kClearableEntries.end() ||
      name == kClusterInitializing)
    return true;
  const std::string_view text = name;
  const std::string identity_temp = std::string(kIdentityFile) + ".";
  if (text.size() == identity_temp.size() + 32 && text.starts_with(identity_temp))
    return is_hex32(text.substr(identity_temp.size()));
  constexpr std::string_view kPrefix = "bootstrap-", kSuffix = ".tmp";
  return text.size() == kPrefix.size() + 32 + kSuffix.size() && text.starts_with(kPrefix) &&
         text.ends_with(kSuffix) && is_hex32(text.substr(kPrefix.size(), 32));
}

// Whether the folder is the user's own restore folder, holds only what a restore makes and
// has no process left in it.
Result<bool> is_abandoned(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return system_error(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  auto entries = workspace_entries(folder);
  if (!entries) return std::move(entries).take_error();
  for (const auto& name : *entries)
    if (!is_restore_entry(name)) return false;
  auto unused = AwaitFolderUnused(folder, kServerEndWait);
  if (!unused) return std::move(unused).take_error();
  if (!*unused) return false;
  // A link anywhere inside keeps the folder for manual recovery, and so does a backup file
  // that someone put there: it might be the only one.
  auto tree = ListOwnedTree(folder);
  if (!tree)
    return tree.error() == kLinkedTree ? Result<bool>(false) : std::move(tree).take_error();
  for (const fs::path& file : tree->files)
    if (file.extension() == ".qxbackup") return false;
  return true;
}

}  // namespace

Result<RestoreLeftovers> FindAbandonedRestores(const fs::path& recovery) {
  if (auto g = Guard(recovery); !g) return std::move(g).take_error();
  RestoreLeftovers found;
  struct stat st {};
  if (::lstat(recovery.c_str(), &st) != 0) {
    if (errno == ENOENT) return found;
    return system_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    found.kept = true;
    return found;
  }
  auto names = workspace_entries(recovery);
  if (!names) return std::move(names).take_error();
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const fs::path folder = recovery / name;
    bool abandoned = false;
    if (is_hex32(name)) {
      auto checked = is_abandoned(folder);
      if (!checked) return std::move(checked).take_error();
      abandoned = *checked;
    }
    if (abandoned)
      found.abandoned.push_back(folder);
    else
      found.kept = true;
  }
  return found;
}

Status RemoveAbandonedRestores(const fs::path& recovery) {
  auto found = FindAbandonedRestores(recovery);
  if (!found) return std::move(found).take_error();
  for (const fs::path& folder : found->abandoned)
    if (auto removed = RemoveOwnedTree(folder); !removed) return removed;
  if (!found->kept && !found->abandoned.empty() && ::rmdir(recovery.c_str()) != 0 &&
      errno != ENOENT && errno != ENOTEMPTY)
    return system_error(errno);
  return success();
}

}  // namespace qx::helper
