#include "src/private_runtime/storage_inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "common/tree_walk.h"
#include "common/unique_fd.h"
#include "src/private_runtime/runtime_queries.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

struct Category {
  const char* folder;
  const char* name;  // of each row; null: the entry's own name
  bool only_components;
};

constexpr Category kCategories[] = {
    {"Workspaces", "Local trial", false},
    {"Registered", "Protected personal workspace", false},
    {"Runtime/stable", nullptr, true},
};

bool is_component(const std::string& name) {
  return name == "portal" || name == "backend" || name == "postgres";
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Text for a name that may not be UTF-8: each invalid part becomes U+FFFD.
std::string as_text(const std::string& name) {
  const nlohmann::json quoted = nlohmann::json::parse(
      nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), nullptr,
      false);
  return quoted.is_string() ? quoted.get<std::string>() : std::string();
}

// The plain sum of the file lengths in the tree of `name` inside `folder`; nothing when a link
// is anywhere in it, or something in it cannot be read, listed or changes under the walk.
std::optional<std::uint64_t> measure(int folder, const char* name) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
    return std::nullopt;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  UniqueFd top(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!top.valid() || ::fstat(top.get(), &opened) != 0 || files::id_of(opened) != files::id_of(st))
    return std::nullopt;
  std::uint64_t total = 0;
  bool linked = false;
  const auto fault = files::walk_tree(top.get(), [&](const files::TreeFolder& listed) {
    for (const files::TreeEntry& entry : listed.entries) {
      if (S_ISLNK(entry.st.st_mode)) {
        linked = true;
        return false;
      }
      if (!S_ISDIR(entry.st.st_mode)) total += static_cast<std::uint64_t>(entry.st.st_size);
    }
    return true;
  });
  if (linked || fault) return std::nullopt;
  return total;
}

}  // namespace

Result<nlohmann::json> storage_inventory() {
  auto root = runtime_root_dir();
  if (!root) return std::move(root).take_error();
  return storage_inventory(*root);
}

Result<nlohmann::json> storage_inventory(const fs::path& root) {
  for (fs::path p = root;; p = p.parent_path()) {
    if (is_link(p)) return fail(kLinkedStorage);
    if (p == p.root_path() || p.empty()) break;
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const Category& category : kCategories) {
    const fs::path folder = root / category.folder;
    for (fs::path p = folder; p != root; p = p.parent_path())
      if (is_link(p)) return fail(kLinkedStorage);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(kCannotInspectStorage);
    }
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail(kCannotReadStorage);
    // The names first, the measuring after: one descriptor for the listing, whatever it holds.
    auto names = files::list_names(fd.get());
    if (names.index() == 1) {
      return fail(std::get<1>(names).fault == files::WalkFault::kList ? kStorageInventoryChanged
                                                                      : kCannotReadStorage);
    }
    for (const std::string& name : std::get<0>(names)) {
      if (category.only_components && !is_component(name)) continue;
      const auto size = measure(fd.get(), name.c_str());
      if (!size) return fail(kStorageChanged);
      rows.push_back(
          {{"name", category.name ? std::string(category.name) : as_text(name)}, {"bytes", *size}});
    }
  }
  return rows;
}

}  // namespace qx
