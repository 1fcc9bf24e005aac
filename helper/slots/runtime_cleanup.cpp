#include "helper/slots/runtime_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/random_id.h"
#include "common/safe_files.h"
#include "common/system_error.h"
#include "helper/recovery/abandoned_restores.h"
#include "helper/runtime_paths.h"
#include "helper/slots/file_digest.h"
#include "helper/slots/prepare.h"
#include "helper/slots/preparing_folders.h"
#include "helper/slots/slot_check.h"
#include "helper/slots/storage_ops.h"
#include "helper/workspace/workspace_files.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

// Folders whose content is a school's data or unfinished work with it.
constexpr const char* kRetainedFolders[] = {"Registered", "Workspaces", "Recovery",
                                            "MaintenanceBackups", "Configuration"};

bool is_hex(std::string_view text, std::size_t length, const char* digits) {
  return text.size() == length && text.find_first_not_of(digits) == std::string_view::npos;
}

bool is_history_name(std::string_view name) {
  return name.ends_with(".json") && is_hex(name.substr(0, name.size() - 5), 64, "0123456789ABCDEF");
}

bool is_removal_name(std::string_view name) {
  return name.starts_with(kRemovingPrefix) &&
         is_hex(name.substr(std::strlen(kRemovingPrefix)), 32, "0123456789abcdef");
}

// What stands at the path, without following a link; nothing when it does not exist.
Result<std::optional<struct stat>> look(const fs::path& path) {
  if (auto guarded = Guard(path); !guarded) return std::move(guarded).take_error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return system_error(errno);
}

// The names in a folder, sorted so that every run meets them in the same order.
Result<std::vector<std::string>> names_in(const fs::path& folder) {
  auto names = workspace_entries(folder);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

// A removed local trial leaves exactly these two files naming the same workspace; the
// removal backup took its data first.
bool only_removed_trial(const fs::path& configuration, const std::vector<std::string>& names) {
  if (names != std::vector<std::string>{"provisional-workspace", "removed-trial"}) return false;
  auto removed = read_workspace_file(configuration / "removed-trial", 64);
  auto provisional = read_workspace_file(configuration / "provisional-workspace", 64);
  if (!removed || !provisional || !*removed || !*provisional) return false;
  return is_hex(**removed, 32, "0123456789abcdef") && **removed == **provisional;
}

// What a successful check hands to the removal, in the order it was found.
struct Removal {
  // Leftovers of runs that were killed or failed: `removing-<guid>` folders of an earlier
  // clean-up, `preparing-<guid>` folders of an extraction, restore folders under `Recovery`.
  std::vector<fs::path> unfinished;
  std::vector<fs::path> slots;
  std::vector<fs::path> archives;
  std::set<fs::path> known;  // slots and archives

  bool learn(const fs::path& path, std::vector<fs::path>& list) {
    if (!known.insert(path).second) return false;
    list.push_back(path);
    return true;
  }
};

Status check_retained_data(const fs::path& root, Removal& removal) {
  for (const char* folder_name : kRetainedFolders) {
    const fs::path folder = root / folder_name;
    auto found = look(folder);
    if (!found) return std::move(found).take_error();
    if (!*found) continue;
    if (!S_ISDIR((*found)->st_mode)) return fail(kRetainedWorkspace);
    auto names = names_in(folder);
    if (!names) return std::move(names).take_error();
    if (names->empty()) continue;
    if (std::string_view(folder_name) == "Configuration" && only_removed_trial(folder, *names))
      continue;
    if (std::string_view(folder_name) == "Recovery") {
      // Restores that were killed are no school's only copy; anything else is kept.
      auto leftovers = FindAbandonedRestores(folder);
      if (!leftovers) return std::move(leftovers).take_error();
      if (!leftovers->kept) {
        for (const fs::path& abandoned : leftovers->abandoned)
          removal.unfinished.push_back(abandoned);
        continue;
      }
    }
    return fail(kRetainedWorkspace);
  }
  return success();
}

Result<bool> holds_anything(const fs::path& folder) {
  auto found = look(folder);
  if (!found) return std::move(found).take_error();
  if (!*found) return false;
  if (!S_ISDIR((*found)->st_mode)) return true;
  auto names = workspace_entries(folder);
  if (!names) return std::move(names).take_error();
  return !names->empty();
}

// A removal cut short must be finished without touching anything linked from it.
Status refuse_links_in(const fs::path& folder) {
  auto tree = ListOwnedTree(folder);
  if (!tree) return std::move(tree).take_error();
  return success();
}

// The archive, when it exists and is not yet known, must have the signed digest.
Status check_archive(const fs::path& archive, const Package& component, const StopSignal& stop,
                     Removal& removal, const char* changed) {
  auto found = look(archive);
  if (!found) return std::move(found).take_error();
  if (!*found || !removal.learn(archive, removal.archives)) return success();
  auto digest = Digest(archive, stop);
  if (!digest) return fail(digest.error() == kLinkedPath ? kLinkedPath : changed);
  if (*digest != component.sha256) return fail(changed);
  return success();
}

Result<Catalog> stored_catalog(Distribution& d, const fs::path& file) {
  auto receipt = d.ReadReceipt(file);
  if (!receipt) return std::move(receipt).take_error();
  return d.ReadCatalog(*receipt, true);
}

Status delete_file(const fs::path& file) {
  if (auto guarded = Guard(file); !guarded) return guarded;
  auto parent = open_folder_no_follow(file.parent_path());
  if (!parent) return std::move(parent).take_error();
  if (::unlinkat(parent->get(), file.filename().c_str(), 0) != 0 && errno != ENOENT)
    return system_error(errno);
  return success();
}

Status remove_all(const Removal& removal, StopSignal& stop) {
  for (const fs::path& folder : removal.unfinished)
    if (auto removed = RemoveOwnedTree(folder); !removed) return removed;
  for (const fs::path& slot : removal.slots) {
    auto guid = random_guid_hex();
    if (!guid) return std::move(guid).take_error();
    const fs::path removing = slot.parent_path() / (kRemovingPrefix + *guid);
    if (auto moved = MoveOwnedDirectory(slot, removing, stop); !moved) return moved;
    if (auto removed = RemoveOwnedTree(removing); !removed) return removed;
  }
  for (const fs::path& archive : removal.archives)
    if (auto deleted = delete_file(archive); !deleted) return deleted;
  return success();
}

}  // namespace

Status CleanUnderUpdateLock(Distribution& d) {
  const fs::path update = d.UpdateDir();
  if (auto guarded = Guard(update); !guarded) return guarded;
  auto created = files::open_absolute_folder(update, true, 0700);
  if (!files::ok(created)) {
    const files::FileError& error = files::error_of(created);
    return error.kind == files::Failure::kLinked ? fail(kLinkedPath) : system_error(error.err);
  }
  auto lock = Lease(update / "download.lock");
  if (!lock) return std::move(lock).take_error();
  if (!*lock) return fail(kLockInUse);
  return RemoveUnused(d);
}

Status RemoveUnused(Distribution& d) {
  StopSignal& stop = d.stop();
  Removal removal;
  if (auto retained = check_retained_data(d.root(), removal); !retained) return retained;

  const fs::path cache = d.Cache();
  const fs::path runtime = d.root() / "Runtime" / d.channel();
  for (const fs::path& path : {cache, runtime, d.Active()})
    if (auto guarded = Guard(path); !guarded) return guarded;
  auto accepted = look(d.Active());
  if (!accepted) return std::move(accepted).take_error();
  if (!*accepted) {
    for (const fs::path& folder : {cache, runtime}) {
      auto held = holds_anything(folder);
      if (!held) return std::move(held).take_error();
      if (*held) return fail(kUnverifiedRetained);
    }
    return remove_all(removal, stop);
  }

  std::vector<Catalog> catalogs;
  auto current = stored_catalog(d, d.Active());
  if (!current) return std::move(current).take_error();
  catalogs.push_back(std::move(*current));

  const fs::path history = cache / "History";
  auto history_found = look(history);
  if (!history_found) return std::move(history_found).take_error();
  if (*history_found) {
    auto names = names_in(history);
    if (!names) return std::move(names).take_error();
    for (const std::string& name : *names) {
      if (auto guarded = Guard(history / name); !guarded) return guarded;
      if (!is_history_name(name)) return fail(kUnrecognisedHistory);
    }
    for (const std::string& name : *names) {
      auto earlier = stored_catalog(d, history / name);
      if (!earlier) return std::move(earlier).take_error();
      catalogs.push_back(std::move(*earlier));
    }
  }

  Slots slots(d, {});
  for (const Catalog& catalog : catalogs) {
    for (std::string_view name : kComponentNames) {
      const Package& component = catalog.component(name);
      const fs::path slot = slots.PathFor(component);
      auto found = look(slot);
      if (!found) return std::move(found).take_error();
      if (*found && removal.learn(slot, removal.slots)) {
        auto valid = ValidSlot(slot, component, stop);
        if (!valid) return std::move(valid).take_error();
        if (!*valid) return fail(kChangedComponent);
      }
      if (auto archive = check_archive(cache / (component.sha256 + ".zip"), component, stop,
                                       removal, kChangedDownload);
          !archive)
        return archive;
    }
  }

  for (std::string_view name : kComponentNames) {
    const fs::path folder = slots.ComponentFolder(std::string(name));
    auto found = look(folder);
    if (!found) return std::move(found).take_error();
    if (!*found) continue;
    auto names = names_in(folder);
    if (!names) return std::move(names).take_error();
    for (const std::string& entry : *names) {
      const fs::path path = folder / entry;
      if (entry == "accepted" || removal.known.contains(path)) continue;
      auto what = look(path);
      if (!what) return std::move(what).take_error();
      if (!*what || !(is_removal_name(entry) || IsPreparingName(entry)) ||
          !S_ISDIR((*what)->st_mode))
        return fail(kUnrecognisedRuntimeFiles);
      if (auto unlinked = refuse_links_in(path); !unlinked) return unlinked;
      removal.unfinished.push_back(path);
    }
  }

  auto cached = names_in(cache);
  if (!cached) return std::move(cached).take_error();
  for (const std::string& entry : *cached)
    if (entry != "catalog.accepted" && entry != "History" && !removal.known.contains(cache / entry))
      return fail(kIncompleteDownload);

  const fs::path update = d.UpdateDir();
  for (const fs::path& file : {d.Staged(), update / "last-offer.json"}) {
    auto found = look(file);
    if (!found) return std::move(found).take_error();
    if (!*found) continue;
    auto offered = stored_catalog(d, file);
    if (!offered) return std::move(offered).take_error();
    for (std::string_view name : kComponentNames) {
      const Package& component = offered->component(name);
      if (auto archive = check_archive(update / (component.sha256 + ".zip"), component, stop,
                                       removal, kChangedStagedDownload);
          !archive)
        return archive;
    }
  }

  return remove_all(removal, stop);
}

}  // namespace qx::helper
