#include "src/private_runtime/storage_inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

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

// The plain sum of the file lengths in the tree of `name` inside `folder`.
std::optional<std::uint64_t> measure(int folder, const char* name) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
    return std::nullopt;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::uint64_t total = 0;
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      ok = errno == 0;
      break;
    }
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    const auto size = measure(::dirfd(dir), entry->d_name);
    if (!size) {
      ok = false;
      break;
    }
    total += *size;
  }
  ::closedir(dir);
  if (!ok) return std::nullopt;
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
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
      if (fd >= 0) ::close(fd);
      return fail(kCannotReadStorage);
    }
    std::optional<Error> failure;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno != 0) failure = fail(kStorageInventoryChanged);
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (category.only_components && !is_component(name)) continue;
      const auto size = measure(::dirfd(dir), entry->d_name);
      if (!size) {
        failure = fail(kStorageChanged);
        break;
      }
      rows.push_back(
          {{"name", category.name ? std::string(category.name) : as_text(name)}, {"bytes", *size}});
    }
    ::closedir(dir);
    if (failure) return std::move(*failure);
  }
  return rows;
}

}  // namespace qx
