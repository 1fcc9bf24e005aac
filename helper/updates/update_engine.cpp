/*
 * Works out which packages a catalog would change, gathers their verified payloads in the update
 * directory and applies staged runtime components through Slots. Stage completes the payloads one
 * by one and writes the staged receipt last, so that receipt stands for a whole set. Before
 * anything is applied, ApprovedCandidate reads the receipt back and holds its catalog against the
 * last offer, and RuntimeReady hashes the payloads again. Activate reports missing prerequisites
 * as errors, while ApplyStagedRuntimeOnOpen answers many of them with an empty result. The desktop
 * application travels through the same steps as a Package with a reserved name, and a newer one
 * blocks runtime changes.
 */
#include "helper/updates/update_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/system_error.h"
#include "helper/distribution/versions.h"
#include "helper/slots/file_digest.h"
#include "helper/slots/slot_check.h"
#include "helper/slots/storage_ops.h"
#include "helper/updates/installer_identity.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

Result<bool> exists_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return system_error(errno);
}

// The pointer leads into the catalog's own list, so it is valid only while that catalog lives
// unchanged. Null means no component has this name.
const Package* find_component(const Catalog& catalog, const std::string& name) {
  for (const Package& p : *catalog.components)
    if (p.name == name) return &p;
  return nullptr;
}

// Copies a verified cache archive to the payload path through a temporary file.
Status copy_file_whole(const fs::path& from, const fs::path& to) {
  auto opened = OpenToRead(from, std::numeric_limits<std::uint64_t>::max());
  if (!opened) return std::move(opened).take_error();
  const UniqueFd in = std::move(opened->fd);
  const fs::path temporary = fs::path(to.native() + ".copy");
  if (auto guarded = Guard(temporary); !guarded) return guarded;
  // O_TRUNC reuses a leftover from an interrupted copy, and O_NOFOLLOW refuses a link planted
  // under the temporary name.
  UniqueFd out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return system_error(errno);
  char buffer[131072];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    // write may take fewer bytes than asked: if 131072 were read and 100000 written, the next pass
    // sends the remaining 31072.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // Saved first, because unlink may overwrite errno.
        const int err = errno;
        ::unlink(temporary.c_str());
        return system_error(err);
      }
      done += w;
    }
  }
  // Flushing before the rename keeps a crash from leaving the final name on data that never
  // reached the disk. Both names share a directory, so the rename replaces the target in one step.
  if (::fsync(out.get()) != 0 || ::rename(temporary.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return system_error(err);
  }
  return success();
}

}  // namespace

// An empty lease means another holder has the lock, which becomes an error here. The caller owns
// the returned lock and must keep it for as long as the download needs protection.
Result<HeldLock> DownloadLease(const fs::path& update_dir) {
  auto lock = Lease(update_dir / "download.lock");
  if (!lock) return std::move(lock).take_error();
  if (!*lock) return fail(kUpdateInUse);
  return std::move(**lock);
}

UpdateEngine::UpdateEngine(Distribution distribution, ProgressFn progress)
    : distribution_(std::move(distribution)), progress_(std::move(progress)) {}

// Built anew on each call, so it carries the hooks as they are set at that moment.
Slots UpdateEngine::slots() {
  Slots::Hooks hooks;
  hooks.progress = progress_;
  hooks.coordinate = coordinate_;
  return Slots(distribution_, hooks);
}

// Empty when the catalog has no application or its version is not newer than the running one.
// Otherwise the entry is recast as a Package, so that it can be staged like a component.
std::optional<Package> UpdateEngine::Application(const Catalog& catalog) const {
  if (!catalog.application || !Newer(catalog.application->version, Current())) return {};
  Package change;
  change.name = kDesktopChangeName;
  change.version = catalog.application->version;
  change.bytes = catalog.application->bytes;
  change.sha256 = catalog.application->sha256;
  change.url = "desktop-" + change.sha256;
  return change;
}

// The digest is the file name, so packages with different content do not share a payload path.
fs::path UpdateEngine::Payload(const Package& change) const {
  // The installer is a program: no extension, as the programs here carry none.
  const char* extension = change.name == kDesktopChangeName ? "" : ".zip";
  return distribution_.UpdateDir() / (change.sha256 + extension);
}

// Compares the size before the costlier hash. A negative byte count is clamped to 0 for the read
// limit but turns into a huge unsigned number in the comparison, so it cannot match. Cancellation
// and read errors also give false; a caller that must tell them apart has to ask stop().
bool UpdateEngine::Complete(const Package& change) const {
  const fs::path payload = Payload(change);
  if (!Guard(payload)) return false;
  auto opened =
      OpenToRead(payload, static_cast<std::uint64_t>(std::max<std::int64_t>(change.bytes, 0)));
  if (!opened || opened->size != static_cast<std::uint64_t>(change.bytes)) return false;
  auto digest = Hash(opened->fd.get(), distribution_.stop(), 1 << 20);
  return digest && *digest == change.sha256;
}

Result<std::vector<Package>> UpdateEngine::Differences(const Catalog& next, const Catalog* old,
                                                       bool repair) {
  std::vector<Package> changes;
  if (auto desktop = Application(next)) changes.push_back(std::move(*desktop));
  // Without an old catalog there is no baseline, so components are not listed.
  if (!old) return changes;
  if (auto floor = CheckFloor(*old, next); !floor) return std::move(floor).take_error();
  Slots installed = slots();
  // Walks the new catalog only, so a component that it drops is not reported as a change.
  for (const Package& p : *next.components) {
    const Package* before = find_component(*old, p.name);
    // A component the old catalog does not name is new to this computer.
    bool changed = !before || before->sha256 != p.sha256 || before->sequence != p.sequence;
    // An unchanged entry still counts as a change when its slot is gone from disk. The contents of
    // a slot are examined only for a repair; an ordinary check settles for its presence.
    if (!changed) {
      const fs::path slot = installed.PathFor(p);
      if (auto guarded = Guard(slot); !guarded) return std::move(guarded).take_error();
      auto present = exists_no_follow(slot);
      if (!present) return std::move(present).take_error();
      changed = !*present;
      if (!changed && repair) {
        auto valid = ValidSlot(slot, p, distribution_.stop());
        if (!valid) return std::move(valid).take_error();
        changed = !*valid;
      }
    }
    if (changed) changes.push_back(p);
  }
  return changes;
}

// Tries the cheapest source first: a payload that is already complete, then a copy from the cache,
// then a download. Components may come from the cache; the desktop application may not.
Status UpdateEngine::stage_one(const Package& change) {
  const fs::path payload = Payload(change);
  if (auto guarded = Guard(payload); !guarded) return guarded;
  if (!Complete(change)) {
    // Complete also returns false when its hash was cancelled. Without this test a cancelled run
    // would go on to delete a payload that may be good.
    if (distribution_.stop().cancelled()) return fail(kCancelled);
    if (::unlink(payload.c_str()) != 0 && errno != ENOENT) return system_error(errno);
    bool copied = false;
    if (change.name != kDesktopChangeName) {
      const fs::path cached = distribution_.Cache() / (change.sha256 + ".zip");
      if (auto guarded = Guard(cached); !guarded) return guarded;
      // A missing or mismatched cache file is no error; it just leads to the download.
      auto digest = Digest(cached, distribution_.stop());
      if (digest && *digest == change.sha256) {
        if (auto done = copy_file_whole(cached, payload); !done) return done;
        // The copy is checked again at its destination, this time for size as well, and a failed
        // check falls through to the download.
        copied = Complete(change);
      }
      // The digest may have failed because of a cancellation, which must not start a download.
      if (!digest && distribution_.stop().cancelled()) return fail(kCancelled);
    }
    if (!copied) {
      DownloadHooks hooks{progress_, [](const fs::path& p) { return FreeBytes(p); }};
      if (auto fetched = Download(distribution_, change, payload, hooks); !fetched) return fetched;
    }
  }
  // Runs for a payload kept from an earlier run too, so a matching digest alone does not pass an
  // installer.
  if (change.name == kDesktopChangeName) {
    auto opened =
        OpenToRead(payload, static_cast<std::uint64_t>(std::max<std::int64_t>(change.bytes, 0)));
    if (!opened) return std::move(opened).take_error();
    if (auto identified = VerifyInstaller(change, opened->fd.get()); !identified) {
      // The signed digest names this very file, so it can never become usable: not kept.
      ::unlink(payload.c_str());
      return identified;
    }
  }
  // The callback's status is the result, so an error from it stops the staging.
  return progress_(kVerifiedStage, change.name, change.bytes, change.bytes, 0);
}

// If a package fails, the receipt is not written, but payloads already finished remain and
// Complete lets the next run skip them.
Status UpdateEngine::Stage(const std::string& receipt, const std::vector<Package>& changes) {
  for (const Package& change : changes) {
    if (distribution_.stop().cancelled()) return fail(kCancelled);
    if (auto staged = stage_one(change); !staged) return staged;
  }
  // With no changes an existing staged receipt is left as it was.
  if (changes.empty()) return success();
  return Atomic(distribution_.Staged(), receipt);
}

// A later check may have recorded another offer since staging, so the staged catalog is compared
// with the last offer again. With no offer on record that comparison is skipped.
Result<Catalog> UpdateEngine::ApprovedCandidate() {
  auto receipt = distribution_.ReadReceipt(distribution_.Staged());
  if (!receipt) return std::move(receipt).take_error();
  auto staged = distribution_.ReadCatalog(*receipt, false);
  if (!staged) return staged;
  if (auto guarded = Guard(LastOffer()); !guarded) return std::move(guarded).take_error();
  auto offered = exists_no_follow(LastOffer());
  if (!offered) return std::move(offered).take_error();
  if (*offered) {
    auto offer_receipt = distribution_.ReadReceipt(LastOffer());
    if (!offer_receipt) return std::move(offer_receipt).take_error();
    auto offer = distribution_.ReadCatalog(*offer_receipt, true);
    if (!offer) return std::move(offer).take_error();
    if (auto floor = CheckFloor(*offer, *staged); !floor) return std::move(floor).take_error();
  }
  return staged;
}

// With `require_download`, a pending desktop application or an incomplete payload is an error that
// tells the user what to do; without it, both give false. Having no runtime changes gives false
// either way.
Result<bool> UpdateEngine::RuntimeReady(bool require_download) {
  auto staged = ApprovedCandidate();
  if (!staged) return std::move(staged).take_error();
  if (Application(*staged)) {
    if (require_download) return fail(kInstallDesktopFirst);
    return false;
  }
  auto accepted_receipt = distribution_.ReadReceipt(distribution_.Active());
  if (!accepted_receipt) return std::move(accepted_receipt).take_error();
  auto accepted = distribution_.ReadCatalog(*accepted_receipt, true);
  if (!accepted) return std::move(accepted).take_error();
  auto changes = Differences(*staged, &*accepted, false);
  if (!changes) return std::move(changes).take_error();
  std::erase_if(*changes, [](const Package& p) { return p.name == kDesktopChangeName; });
  if (changes->empty()) return false;
  // Payloads are hashed again here because they may have changed since they were staged.
  for (const Package& change : *changes)
    if (!Complete(change)) {
      if (require_download) return fail(kResumeDownload);
      return false;
    }
  return true;
}

// An empty optional means there was nothing to apply, which is not an error.
Result<std::optional<SlotMap>> UpdateEngine::ApplyRuntime(bool require_download) {
  auto ready = RuntimeReady(require_download);
  if (!ready) return std::move(ready).take_error();
  if (!*ready) return std::optional<SlotMap>();
  // An error from the callback ends the call before Prepare is reached.
  if (auto shown = progress_(kInstallingRuntimeStage, "", 0, 0, 0); !shown)
    return std::move(shown).take_error();
  auto applied = slots().Prepare(true, nullptr);
  if (!applied) return std::move(applied).take_error();
  return std::optional<SlotMap>(std::move(*applied));
}

Status UpdateEngine::Activate() {
  // Stays in scope until the function returns, so it covers the whole of ApplyRuntime.
  auto lease = WorkspaceLease(distribution_.root());
  if (!lease) return std::move(lease).take_error();
  if (auto guarded = Guard(distribution_.Active()); !guarded) return guarded;
  auto installed = exists_no_follow(distribution_.Active());
  if (!installed) return std::move(installed).take_error();
  if (!*installed) return fail(kNoRuntime);
  // The result is checked for errors only, so activation also succeeds when the runtime has
  // nothing to change.
  auto applied = ApplyRuntime(true);
  if (!applied) return std::move(applied).take_error();
  return success();
}

Result<std::optional<SlotMap>> UpdateEngine::ApplyStagedRuntimeOnOpen() {
  // Both receipts are needed: the active one as the baseline and the staged one as the candidate.
  for (const fs::path& path : {distribution_.Active(), distribution_.Staged()}) {
    if (auto guarded = Guard(path); !guarded) return std::move(guarded).take_error();
    auto present = exists_no_follow(path);
    if (!present) return std::move(present).take_error();
    if (!*present) return std::optional<SlotMap>();
  }
  auto trial = HasRetainedTrial(distribution_.root());
  if (!trial) return std::move(trial).take_error();
  if (*trial) return std::optional<SlotMap>();
  auto lock = Lease(distribution_.UpdateDir() / "download.lock");
  if (!lock) return std::move(lock).take_error();
  // A lock held elsewhere skips the update for this opening. DownloadLease is not used because it
  // would turn that into an error.
  if (!*lock) return std::optional<SlotMap>();
  return ApplyRuntime(false);
}

// The version must equal the one in the catalog exactly, so an installer for the right product but
// another release is refused. A missing field counts as a mismatch.
Status UpdateEngine::VerifyInstaller(const Package& change, int fd) {
  auto identity = ReadIdentityNote(fd);
  if (!identity) return std::move(identity).take_error();
  auto name = identity->find("ProductName");
  auto version = identity->find("ProductVersion");
  if (name == identity->end() || name->second != kProductName || version == identity->end() ||
      version->second != change.version)
    return fail(kInstallerIdentityMismatch);
  return success();
}

}  // namespace qx::helper
