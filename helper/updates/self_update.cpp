#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>

#include "helper/slots/slot_check.h"
#include "helper/updates/desktop_process.h"
#include "helper/updates/installer_identity.h"
#include "helper/updates/installer_run.h"
#include "helper/updates/update_engine.h"
#include "helper/updates/update_manager.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

// What identifies one version of a file: a replaced file has another inode, a rewritten one
// another change time.
auto fingerprint(const struct stat& st) {
  return std::tuple(st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                    st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// The staged file is still the one that was verified: neither replaced nor written since.
bool unchanged(int fd, const fs::path& path, const struct stat& verified) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         fingerprint(held) == fingerprint(verified) && fingerprint(named) == fingerprint(verified);
}

Status installed_version_is(const std::string& version) {
  auto program = InstalledDesktop();
  if (!program) return std::move(program).take_error();
  auto opened = files::open_for_reading(AT_FDCWD, *program, files::Links::kRefuse,
                                        std::numeric_limits<std::uint64_t>::max());
  if (!files::ok(opened)) return fail(kSetupNotConfirmed);
  auto identity = ReadIdentityNote(std::get<files::ReadableFile>(opened).fd.get());
  if (!identity) return std::move(identity).take_error();
  auto found = identity->find("ProductVersion");
  if (found == identity->end() || found->second != version) return fail(kSetupNotConfirmed);
  return success();
}

}  // namespace

Status UpdateEngine::InstallAfterDesktopExit(const UniqueFd& desktop,
                                             const std::function<void()>& request_shutdown,
                                             const SelfUpdateOptions& options) {
  auto candidate = ApprovedCandidate();
  if (!candidate) return std::move(candidate).take_error();
  const std::optional<Package> change = Application(*candidate);
  if (!change) return fail(kNoDesktopRelease);

  // The staged file is held open from here to the end; its bytes are verified and run from a
  // sealed copy, and the file itself must not change meanwhile.
  const fs::path payload = Payload(*change);
  if (auto guarded = Guard(payload); !guarded) return guarded;
  auto opened =
      files::open_for_reading(AT_FDCWD, payload, files::Links::kRefuse,
                              static_cast<std::uint64_t>(std::max<std::int64_t>(change->bytes, 0)));
  if (!files::ok(opened)) return fail(kInstallerVerifyFailed);
  const UniqueFd file = std::move(std::get<files::ReadableFile>(opened).fd);
  if (auto same = CheckOpenedPath(file.get(), payload); !same) return same;
  struct stat verified {};
  if (::fstat(file.get(), &verified) != 0 || !S_ISREG(verified.st_mode))
    return fail(kInstallerVerifyFailed);
  auto sealed = SealedCopy(file.get(), distribution_.stop());
  if (!sealed) return std::move(sealed).take_error();
  if (sealed->bytes != change->bytes || sealed->sha256 != change->sha256)
    return fail(kInstallerVerifyFailed);
  if (auto identified = VerifyInstaller(*change, sealed->fd.get()); !identified) return identified;

  auto closed = WaitForDesktopExit(
      desktop,
      [&] {
        request_shutdown();
        ShowProgress(kClosingDesktopStage, "", 0, 0);
      },
      options.desktop_limit);
  if (!closed) return closed;
  ShowProgress(kInstallingUpdateStage, "", 0, 0);
  if (options.before_run) options.before_run();
  if (!unchanged(file.get(), payload, verified)) return fail(kInstallerVerifyFailed);

  // The installer inherits the workspace lock: it stays taken until the installer ends, also
  // when it outlives its time limit, so no workspace and no second installer can start.
  auto lease = WorkspaceLease(distribution_.root());
  if (!lease) return std::move(lease).take_error();
  auto ended = RunSealed(*sealed, payload.string(), {kSilentSwitch}, lease->fd.get(),
                         options.installer_limit);
  if (!ended) return std::move(ended).take_error();
  if (!ended->finished) return fail(kSetupStillRunning);
  if (ended->code != 0)
    return fail(kSetupDidNotFinishPrefix + std::to_string(ended->code) + kSetupDidNotFinishSuffix);
  if (auto confirmed = installed_version_is(change->version); !confirmed) return confirmed;
  lease->fd = UniqueFd();
  return ReopenDesktop();
}

}  // namespace qx::helper
