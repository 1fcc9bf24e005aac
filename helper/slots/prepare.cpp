/*
 * Brings the runtime components of a catalog into versioned slot folders and returns their paths.
 * Slots::Prepare picks a receipt, reads its catalog, refuses downgrades and unsuitable schema
 * changes, then verifies each slot and calls install for a missing or damaged one. The Active
 * receipt is written last, so a failure before that leaves the earlier one in force. With a
 * WarmBackend, the check of an existing backend slot runs on another thread, and the caller must
 * call Finish to learn its result and have a bad slot repaired.
 */
#include "helper/slots/prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/random_id.h"
#include "common/safe_files.h"
#include "common/strict_json.h"
#include "common/system_error.h"
#include "common/tree_walk.h"
#include "helper/distribution/versions.h"
#include "helper/runtime_paths.h"
#include "helper/slots/extract.h"
#include "helper/slots/file_digest.h"
#include "helper/slots/preparing_folders.h"
#include "helper/slots/slot_check.h"
#include "helper/slots/storage_ops.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecordLimit = 16777216;

// Keeps a refused link apart from system failures, which are reported through their errno.
Error file_error(const files::FileError& error) {
  if (error.kind == files::Failure::kLinked) return fail(kLinkedPath);
  return system_error(error.err);
}

// Creates the folder and its missing parents, refusing links on the way.
Status create_folder(const fs::path& folder) {
  if (auto guarded = Guard(folder); !guarded) return guarded;
  auto opened = files::open_absolute_folder(folder, true, 0700);
  if (!files::ok(opened)) return file_error(files::error_of(opened));
  return success();
}

// Whether something of that name exists (a link counts), without following it.
Result<bool> present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return system_error(errno);
}

// (device, inode) of what the path names now, without following a link at its end.
Result<std::pair<dev_t, ino_t>> identity_of(const fs::path& path) {
  auto folder = open_folder_no_follow(path);
  if (!folder) return std::move(folder).take_error();
  struct stat st {};
  if (::fstat(folder->get(), &st) != 0) return system_error(errno);
  return std::pair{st.st_dev, st.st_ino};
}

// The listing is a variant whose second alternative holds the error.
Result<bool> folder_has_entries(const fs::path& folder) {
  auto fd = open_folder_no_follow(folder);
  if (!fd) return std::move(fd).take_error();
  auto names = files::list_names(fd->get());
  if (names.index() == 1) return system_error(std::get<1>(names).err);
  return !std::get<0>(names).empty();
}

// The component record `accepted` of a component folder, when one exists.
Result<std::optional<Package>> read_component_record(const fs::path& folder) {
  auto opened = open_folder_no_follow(folder);
  if (!opened) return std::move(opened).take_error();
  auto text = files::read_file(opened->get(), "accepted", kRecordLimit);
  if (!files::ok(text)) {
    // A missing record is a normal, empty result. A link, an unreadable file or malformed JSON is
    // an error, so a damaged record is not mistaken for an absent one.
    if (files::error_of(text).kind == files::Failure::kNotFound) return std::optional<Package>();
    return file_error(files::error_of(text));
  }
  auto json = parse_strict_json(std::get<0>(text), kRecordLimit, "The component record");
  if (!json) return std::move(json).take_error();
  auto record = package_from_json(*json);
  if (!record) return std::move(record).take_error();
  return std::optional<Package>(std::move(*record));
}

// Decides whether installing `component` would step back from the record. Against a component of
// sequence 6, a record of sequence 7 is newer; at an equal sequence a different digest also
// counts, since one sequence should name one archive. Otherwise the versions decide, and a version
// that cannot be parsed counts as newer, which makes Prepare refuse.
bool record_is_newer(const Package& record, const Package& component) {
  if (record.sequence > component.sequence) return true;
  if (record.sequence == component.sequence && record.sha256 != component.sha256) return true;
  auto a = parse_version(record.version);
  auto b = parse_version(component.version);
  return !a || !b || *a > *b;
}

}  // namespace

// ---- WarmBackend

void WarmBackend::Start(std::function<Result<bool>()> verify, std::function<Status()> repair) {
  // Only `verify` runs on the new thread. `repair` is kept for Finish, which runs it on the thread
  // that calls it.
  repair_ = std::move(repair);
  scan_ = std::async(std::launch::async,
                     [verify = std::move(verify)]() -> Result<bool> { return verify(); });
}

// Blocks until the scan ends. An error of the scan is passed on without a repair; only a clear
// "not valid" runs repair_. scan_ is emptied first, so a second call finds nothing to do.
Status WarmBackend::Finish() {
  if (!scan_) return success();
  Result<bool> valid = scan_->get();
  scan_.reset();
  if (!valid) return std::move(valid).take_error();
  if (*valid) return success();
  return repair_();
}

// Waits for the scan but drops its result and repairs nothing. The wait matters because the scan
// uses objects owned by others, which may be destroyed after this returns.
void WarmBackend::Dispose() {
  if (!scan_) return;
  scan_->wait();
  scan_.reset();
}

// ---- Slots

Slots::Slots(Distribution& distribution, Hooks hooks)
    : distribution_(distribution), hooks_(std::move(hooks)) {
  // Only this hook gets a default. `progress` is called without a test and must be set, while
  // `download_notice` and `coordinate` may be empty.
  if (!hooks_.free_bytes) hooks_.free_bytes = [](const fs::path& p) { return FreeBytes(p); };
}

// Sequence 12 with a digest starting "0123456789ABCDEF01" gives "v12-0123456789ABCDEF".
std::string Slots::SlotName(const Package& component) {
  return "v" + std::to_string(component.sequence) + "-" + component.sha256.substr(0, 16);
}

fs::path Slots::ComponentFolder(const std::string& name) const {
  return distribution_.root() / "Runtime" / distribution_.channel() / name;
}

fs::path Slots::PathFor(const Package& component) const {
  return ComponentFolder(component.name) / SlotName(component);
}

// With `apply` the staged receipt is put into force; without it the accepted one is checked and
// repaired, or a first one is fetched. The returned map holds one slot path per component.
Result<SlotMap> Slots::Prepare(bool apply, WarmBackend* warm) {
  Distribution& d = distribution_;
  StopSignal& stop = d.stop();
  // install sets this when it downloads, which leads to a single notice after the loop however
  // many archives were fetched.
  downloaded_ = false;
  if (auto created = create_folder(d.Cache()); !created) return std::move(created).take_error();
  if (auto guarded = Guard(d.Active()); !guarded) return std::move(guarded).take_error();
  auto accepted = present(d.Active());
  if (!accepted) return std::move(accepted).take_error();

  // An update reads the staged receipt even when an accepted one exists; the network is asked only
  // when there is neither an update nor an accepted receipt.
  auto receipt = apply       ? d.ReadReceipt(d.Staged())
                 : *accepted ? d.ReadReceipt(d.Active())
                             : d.FetchReceipt();
  if (!receipt) return std::move(receipt).take_error();
  auto catalog = d.ReadCatalog(*receipt, *accepted && !apply);
  if (!catalog) return std::move(catalog).take_error();
  if (apply && catalog->format != 3) return fail(kCannotUpdate);

  std::optional<Catalog> previous;
  std::string previous_receipt;
  // In a plain start the accepted catalog is its own predecessor, so later comparisons find no
  // change. In an update the old catalog is loaded and CheckFloor must pass against it. On a first
  // run `previous` stays empty, and the component records are consulted instead.
  if (*accepted && !apply) {
    previous = *catalog;
    previous_receipt = *receipt;
  } else if (*accepted) {
    auto old_receipt = d.ReadReceipt(d.Active());
    if (!old_receipt) return std::move(old_receipt).take_error();
    auto old_catalog = d.ReadCatalog(*old_receipt, true);
    if (!old_catalog) return std::move(old_catalog).take_error();
    if (auto floor = CheckFloor(*old_catalog, *catalog); !floor)
      return std::move(floor).take_error();
    previous = std::move(*old_catalog);
    previous_receipt = std::move(*old_receipt);
  }
  // Done before any slot is touched, so a refused schema change leaves the runtime folders as they
  // were.
  if (auto retained = CheckRetainedSchema(d.root(), previous ? &*previous : nullptr, *catalog);
      !retained)
    return std::move(retained).take_error();

  d.Selected = *catalog;
  d.PostgresMajor = std::to_string(CoreVersion(catalog->component("postgres").version)->numbers[0]);

  SlotMap slots;
  for (std::string_view name : kComponentNames) {
    const Package& component = catalog->component(name);
    const fs::path folder = ComponentFolder(component.name);
    if (auto created = create_folder(folder); !created) return std::move(created).take_error();
    // What a killed or refused extraction left is of no use to anyone; this run holds the
    // workspace lock, so no other run is filling it.
    if (auto swept = RemoveLeftExtractions(folder); !swept) return std::move(swept).take_error();
    // Without an accepted receipt there is no catalog to compare with, so the record in the
    // component folder is what can reveal that something newer was here.
    if (!previous) {
      auto record = read_component_record(folder);
      if (!record) return std::move(record).take_error();
      if (*record && record_is_newer(**record, component)) return fail(kRuntimeDowngrade);
    }
    const fs::path slot = PathFor(component);
    if (auto guarded = Guard(slot); !guarded) return std::move(guarded).take_error();
    if (auto shown = hooks_.progress(kVerifyingStage, component.name, 0, 0, 0); !shown)
      return std::move(shown).take_error();
    auto exists = present(slot);
    if (!exists) return std::move(exists).take_error();
    // A slot may also lie under the full digest as its name. If its content is valid it is moved
    // to the slot name, which saves a download; if not, it stays where it is and install builds
    // the slot.
    const fs::path full_name = folder / component.sha256;
    if (!*exists) {
      auto legacy = present(full_name);
      if (!legacy) return std::move(legacy).take_error();
      if (*legacy) {
        auto valid = ValidSlot(full_name, component, stop);
        if (!valid) return std::move(valid).take_error();
        if (*valid) {
          if (auto moved = MoveOwnedDirectory(full_name, slot, stop); !moved)
            return std::move(moved).take_error();
          exists = true;
        }
      }
    }
    // Only a plain start with an accepted receipt and an existing backend slot may defer the
    // check. Both callbacks capture this object, so it must outlive the scan and the call to
    // Finish. The slot enters the map below before its check has ended.
    if (warm && !apply && *accepted && component.name == "backend" && *exists) {
      warm->Start(
          [this, slot, component] { return ValidSlot(slot, component, distribution_.stop()); },
          [this, component] { return install(component); });
    } else {
      bool valid = false;
      if (*exists) {
        auto checked = ValidSlot(slot, component, stop);
        if (!checked) return std::move(checked).take_error();
        valid = *checked;
      }
      // Reached for a missing slot as well as a damaged one; install moves a damaged one out of
      // the way.
      if (!valid)
        if (auto installed = install(component); !installed)
          return std::move(installed).take_error();
    }
    slots[component.name] = slot;
  }
  if (downloaded_ && hooks_.download_notice)
    if (auto shown = hooks_.download_notice(); !shown) return std::move(shown).take_error();

  if (apply && previous) {
    auto trial = HasRetainedTrial(d.root());
    if (!trial) return std::move(trial).take_error();
    // Retained workspaces matter only if the backend or the database programs change; an update
    // that leaves both digests alone skips this step.
    if (*trial &&
        (previous->component("backend").sha256 != catalog->component("backend").sha256 ||
         previous->component("postgres").sha256 != catalog->component("postgres").sha256)) {
      // The coordinate hook is given the old backend's path as well, so that slot must be intact
      // before the hook starts.
      auto valid =
          ValidSlot(PathFor(previous->component("backend")), previous->component("backend"), stop);
      if (!valid) return std::move(valid).take_error();
      if (!*valid) return fail(kRepairBackend);
      if (!hooks_.coordinate) return fail(kNotAvailable);
      if (auto verified = hooks_.coordinate(slots, d.PostgresMajor, *previous, *catalog,
                                            PathFor(previous->component("backend")));
          !verified)
        return std::move(verified).take_error();
    }
  }

  // A plain start with an accepted receipt writes nothing. Otherwise this comes after the slots
  // are installed and any coordination has succeeded, so Active does not name a runtime whose
  // preparation failed.
  if (!previous || apply) {
    // The old receipt is saved before Active is replaced, since afterwards its text would be gone.
    // Its file name is the digest of its content, so the same receipt always goes to the same
    // name.
    if (previous && previous_receipt != *receipt) {
      const fs::path history = d.Cache() / "History";
      if (auto created = create_folder(history); !created) return std::move(created).take_error();
      if (auto saved = Atomic(history / (sha256_hex(previous_receipt) + ".json"), previous_receipt);
          !saved)
        return std::move(saved).take_error();
    }
    if (auto saved = Atomic(d.Active(), *receipt); !saved) return std::move(saved).take_error();
  }
  return slots;
}

// Finds a verified archive (staged, cached or downloaded, in that order), extracts it beside the
// slot and then swaps it in. An existing slot stays in place until its replacement is complete.
// WarmBackend::Finish may call this after Prepare has returned.
Status Slots::install(const Package& component) {
  Distribution& d = distribution_;
  StopSignal& stop = d.stop();
  const fs::path cached = d.Cache() / (component.sha256 + ".zip");
  if (auto guarded = Guard(cached); !guarded) return guarded;
  fs::path archive = cached;
  const fs::path staged = d.UpdateDir() / (component.sha256 + ".zip");
  if (auto guarded = Guard(staged); !guarded) return guarded;
  auto staged_present = present(staged);
  if (!staged_present) return std::move(staged_present).take_error();
  if (*staged_present) {
    struct stat st {};
    // The cheap tests come first, so a link or a file of the wrong size is not hashed.
    if (::lstat(staged.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == component.bytes) {
      auto digest = Digest(staged, stop);
      // A digest fails on a stop as well as on a read error. A stop must end the install, while an
      // unreadable staged file merely sends it on to the cache.
      if (!digest && stop.cancelled()) return fail(kCancelled);
      if (digest && *digest == component.sha256) archive = staged;
    }
  }
  // Still equal when the staged archive was absent or did not match.
  if (archive == cached) {
    auto exists = present(cached);
    if (!exists) return std::move(exists).take_error();
    bool usable = false;
    if (*exists) {
      auto digest = Digest(cached, stop);
      if (!digest && stop.cancelled()) return fail(kCancelled);
      usable = digest && *digest == component.sha256;
      if (!usable) {
        // The bad archive is renamed rather than deleted, which frees the name for the download. A
        // random suffix keeps earlier rejects from being replaced, and both names are resolved in
        // the same opened folder.
        auto guid = random_guid_hex();
        if (!guid) return std::move(guid).take_error();
        const fs::path aside = fs::path(cached.native() + ".invalid-" + *guid);
        if (auto guarded = Guard(aside); !guarded) return guarded;
        auto folder = open_folder_no_follow(d.Cache());
        if (!folder) return std::move(folder).take_error();
        if (::renameat(folder->get(), cached.filename().c_str(), folder->get(),
                       aside.filename().c_str()) != 0)
          return system_error(errno);
      }
    }
    if (!usable) {
      DownloadHooks download_hooks{hooks_.progress, hooks_.free_bytes};
      if (auto fetched = Download(d, component, cached, download_hooks); !fetched) return fetched;
      downloaded_ = true;
    }
  }

  const fs::path folder = ComponentFolder(component.name);
  std::int64_t needed = 0;
  // The sum of the unpacked sizes: files of 300 and 500 bytes need 800, whatever the archive's own
  // size. The check precedes the new folder, so a full disk leaves no half-filled one.
  for (const Entry& e : *component.files) needed += e.bytes;
  auto free = hooks_.free_bytes(folder);
  if (!free) return std::move(free).take_error();
  if (auto space = RequireSpace(*free, needed); !space) return space;

  auto guid = random_guid_hex();
  if (!guid) return std::move(guid).take_error();
  const fs::path preparing = folder / (kPreparingPrefix + *guid);
  if (auto guarded = Guard(preparing); !guarded) return guarded;
  {
    auto parent = open_folder_no_follow(folder);
    if (!parent) return std::move(parent).take_error();
    // mkdirat fails if the name exists, so success means a new, empty folder, as extract_component
    // requires.
    if (::mkdirat(parent->get(), preparing.filename().c_str(), 0700) != 0)
      return system_error(errno);
  }
  // Taken before the extraction and compared after the move: a rename keeps device and inode,
  // whereas another folder put under the name would differ.
  auto extracted_identity = identity_of(preparing);
  if (!extracted_identity) return std::move(extracted_identity).take_error();
  if (auto shown = hooks_.progress(kVerifyingStage, component.name, 0, 0, 0); !shown) return shown;
  if (auto extracted = extract_component(archive, component, preparing, stop); !extracted)
    return extracted;

  const fs::path slot = PathFor(component);
  auto exists = present(slot);
  if (!exists) return std::move(exists).take_error();
  // Only now, with the replacement extracted and verified, does the old slot give up its name. It
  // is kept under a quarantine name, not deleted here.
  if (*exists) {
    auto quarantine_guid = random_guid_hex();
    if (!quarantine_guid) return std::move(quarantine_guid).take_error();
    if (auto moved = MoveOwnedDirectory(slot, folder / ("quarantine-" + *quarantine_guid), stop);
        !moved)
      return moved;
  }
  if (auto moved = MoveOwnedDirectory(preparing, slot, stop); !moved) return moved;
  // The folder now under the slot name must be the one that was filled and checked.
  auto installed_identity = identity_of(slot);
  if (!installed_identity) return std::move(installed_identity).take_error();
  if (*installed_identity != *extracted_identity) return fail(kLinkedPath);
  return success();
}

// Refuses a change of database schema while "Registered" or "Recovery" still holds something.
// Equal schemas pass at once; without a previous catalog both folders are checked.
Status CheckRetainedSchema(const fs::path& root, const Catalog* previous,
                           const Catalog& candidate) {
  if (previous && previous->database_schema() == candidate.database_schema()) return success();
  for (const char* name : {"Registered", "Recovery"}) {
    // From schema 3 to 4, with compatibility declared by the previous catalog, "Registered" may
    // have content, but "Recovery" must still be absent or empty.
    if (std::string_view(name) == "Registered" && previous && previous->compatibility &&
        CompatiblePersonalUpgrade(previous->database_schema(), candidate.database_schema()))
      continue;
    const fs::path folder = root / name;
    if (auto guarded = Guard(folder); !guarded) return guarded;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return system_error(errno);
    }
    // lstat does not follow links, so a link under this name is refused here like a plain file.
    if (!S_ISDIR(st.st_mode)) return fail(kReconcile);
    auto entries = folder_has_entries(folder);
    // A folder that cannot be listed counts as occupied, because its emptiness is unproven.
    if (!entries || *entries) return fail(kReconcile);
  }
  return success();
}

// The direction matters: 3 to 4 is accepted, 4 to 3 is not.
bool CompatiblePersonalUpgrade(std::int64_t from, std::int64_t to) {
  return from == 3 && to == 4;
}

Result<bool> HasRetainedTrial(const fs::path& root) {
  const fs::path folder = root / "Workspaces";
  if (auto guarded = Guard(folder); !guarded) return std::move(guarded).take_error();
  auto exists = present(folder);
  // A missing folder returns false and a failed lookup returns its error, both through the same
  // value.
  if (!exists || !*exists) return exists;
  return folder_has_entries(folder);
}

}  // namespace qx::helper
