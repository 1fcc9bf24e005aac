// The school backend's recovery verbs: the maintenance backup before a configured school is
// migrated, the removal backup the user saves before a retired trial is removed, and the
// restore of a backup into a new, configured school.
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/random_id.h"
#include "common/system_error.h"
#include "helper/child_runner.h"
#include "helper/recovery/backup_file.h"
#include "helper/recovery/trial_markers.h"
#include "helper/runtime_paths.h"
#include "helper/slots/prepare.h"
#include "helper/slots/storage_ops.h"
#include "helper/workspace/school_backend.h"
#include "helper/workspace/workspace_files.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One hour, applied separately to each backend run started by the three verbs below.
constexpr auto kRecoveryTimeout = 3600000ms;
constexpr char kProgramName[] = "DidadEradavu";
constexpr char kDatabaseSizeSql[] = "SELECT pg_database_size(current_database());";
constexpr char kMaintenanceCaption[] =
    "Choose and keep a passphrase for the migration recovery backup";
constexpr char kRemovalCaption[] = "Choose a recovery passphrase for this backup";
constexpr char kSaveTitle[] = "Save a verified school recovery backup before removal";
constexpr char kSaveFilterLabel[] = "School backup (*.qxbackup)";
constexpr char kBackupPattern[] = "*.qxbackup";
constexpr char kAppTitle[] = "Quillmar School Desktop";
constexpr char kRemovalQuestion[] =
    "Your saved backup was verified. Remove this local school from the computer?";

// Compares the paths as text, without touching the disk. For the folder /a/b, the path /a/b/c
// gives "c" and counts as inside, while /a/x gives "../x" and does not. The folder itself gives
// "." and so counts as inside. An empty result means no relative path exists, for instance between
// an absolute and a relative path.
bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

// Moves a finished file to its name only while that name is still free.
Status move_to_new_name(const fs::path& from, const fs::path& to) {
  // Both names are resolved against this one open folder, so the source must already lie in the
  // target's folder: only its file name is used.
  auto folder = open_folder_no_follow(to.parent_path());
  if (!folder) return std::move(folder).take_error();
  const int dir = folder->get();
  if (::syscall(SYS_renameat2, dir, from.filename().c_str(), dir, to.filename().c_str(),
                RENAME_NOREPLACE) == 0)
    return success();
  if (errno == EEXIST) return fail(kBackupOutsideStorage);
  // EINVAL and ENOSYS mean that the file system or the kernel lacks the exclusive rename, so the
  // hard link is tried. Other errors are final.
  if (errno != EINVAL && errno != ENOSYS) return system_error(errno);
  // A file system without the exclusive rename: a hard link is just as exclusive.
  if (::linkat(dir, from.filename().c_str(), dir, to.filename().c_str(), 0) != 0)
    return errno == EEXIST ? fail(kBackupOutsideStorage) : system_error(errno);
  ::unlinkat(dir, from.filename().c_str(), 0);
  // The backup is complete under its new name by now, so the outcome does not depend on the
  // unlink.
  return success();
}

}  // namespace

Status SchoolBackend::MaintenanceBackup() {
  if (!run_.ui) return fail(kNotAvailable);
  if (auto p = run_.output->progress("Preparing verified migration backup"); !p) return p;
  auto size_text = cluster_.AppQuery(kDatabaseSizeSql);
  if (!size_text) return std::move(size_text).take_error();
  // The whole answer must be one non-negative number: "8192" passes, while "8192 kB" is refused
  // because parsing stops before the end of the text.
  std::int64_t size = -1;
  const auto [end, error] =
      std::from_chars(size_text->data(), size_text->data() + size_text->size(), size);
  if (error != std::errc() || end != size_text->data() + size_text->size() || size < 0)
    return fail(kUnverifiedSchool);
  auto free = run_.ui->free_bytes(run_.vault);
  if (!free) return std::move(free).take_error();
  // Space is checked before the folder is made and the user is asked for a passphrase.
  if (auto space = RequireMaintenanceSpace(*free, size); !space) return space;

  const fs::path folder = run_.root / "MaintenanceBackups" / run_.id;
  if (auto made = PrivateFolder(folder); !made) return made;
  auto phrase = run_.ui->passphrase(kMaintenanceCaption, true);
  if (!phrase) return std::move(phrase).take_error();
  // No passphrase is an error here, unlike in RemovalBackup, so the caller cannot take a declined
  // prompt for a finished backup.
  if (!*phrase) return fail(kMaintenanceDeferred);

  auto guid = random_guid_hex();
  if (!guid) return std::move(guid).take_error();
  Identity& record = cluster_.identity();
  // Epochs below 1 are written as 1: epoch 0 gives "before-schema-1-", epoch 3 gives
  // "before-schema-3-", each followed by the random part that keeps repeated backups apart.
  const std::string name = "before-schema-" +
                           std::to_string(std::max<std::int32_t>(record.schema_epoch, 1)) + "-" +
                           *guid + ".qxbackup";
  const fs::path file = folder / name;
  auto input = RecoveryInput(file, (*phrase)->view());
  if (!input) return std::move(input).take_error();
  phrase->reset();
  // The backup is written by the backend that configured the school.
  const std::string exe =
      run_.maintenance_backend ? (*run_.maintenance_backend / kProgramName).string() : program();
  ChildCommand command{
      exe, {"retire-backup"}, run_.vault.string(), environment(false), input->str()};
  auto ran = run_child(command, kRecoveryTimeout);
  // Wiped before the result is looked at, so a failed run clears the input too.
  wipe(*command.input);
  if (!ran) return std::move(ran).take_error();
  auto id = read_backup_identifier(file);
  if (!id) return std::move(id).take_error();
  if (*id != run_.id) return fail(kUnrecognisedBackup);
  // Recorded only after the identifier read back from the file matches this school, and as a bare
  // name without its folder.
  record.maintenance_backup = name;
  return cluster_.Save();
}

// Success also covers the user backing out at any prompt. Agreement to the removal shows in the
// removed marker and removed_, not in the returned status.
Status SchoolBackend::RemovalBackup() {
  if (!run_.ui) return fail(kNotAvailable);
  auto chosen = run_.ui->save_file(
      {kSaveTitle, "school-" + run_.id + ".qxbackup", kSaveFilterLabel, kBackupPattern});
  if (!chosen) return std::move(chosen).take_error();
  if (!*chosen) return success();
  auto file = FilePath(**chosen);
  if (!file) return std::move(file).take_error();
  if (auto g = Guard(*file); !g) return g;
  if (inside(*file, run_.root)) return fail(kBackupOutsideStorage);
  auto taken = workspace_entry_exists(*file);
  if (!taken) return std::move(taken).take_error();
  // An early refusal, before the passphrase prompt and the long run. The exclusive move repeats
  // the test for a file that appears later.
  if (*taken) return fail(kBackupOutsideStorage);

  auto phrase = run_.ui->passphrase(kRemovalCaption, true);
  if (!phrase) return std::move(phrase).take_error();
  if (!*phrase || run_.stop->cancelled()) return success();

  // The backend writes beside the chosen name; the finished file takes the name only while
  // it is free, so a file that appeared there meanwhile is never replaced.
  auto guid = random_guid_hex();
  if (!guid) return std::move(guid).take_error();
  // For "school-7.qxbackup" this gives ".school-7.qxbackup." plus the random part. It must stay in
  // the chosen folder because move_to_new_name works within a single folder.
  const fs::path staged = file->parent_path() / ("." + file->filename().string() + "." + *guid);
  auto input = RecoveryInput(staged, (*phrase)->view());
  if (!input) return std::move(input).take_error();
  phrase->reset();
  ChildCommand command{
      program(), {"retire-backup"}, run_.vault.string(), environment(false), input->str()};
  auto ran = run_child(command, kRecoveryTimeout);
  wipe(*command.input);
  // A failed run and a failed move share one path: the staged file is removed and the first error
  // is returned, whatever the cleanup does.
  Status moved = ran ? move_to_new_name(staged, *file) : Status(Error{ran.error()});
  if (!moved) {
    (void)remove_workspace_file(staged);
    return moved;
  }
  // What is offered for removal is the file as it now lies where the user saved it.
  auto id = read_backup_identifier(*file);
  if (!id) return std::move(id).take_error();
  if (*id != run_.id) return fail(kUnrecognisedBackup);
  if (auto n = run_.output->emit(protocol::NoticeLine{"backup"}); !n) return n;

  // Cancelling here, or answering no below, keeps the saved backup and leaves the school unmarked.
  if (run_.stop->cancelled()) return success();
  auto remove = run_.ui->ask({kAppTitle, kRemovalQuestion});
  if (!remove) return std::move(remove).take_error();
  if (!*remove) return success();
  // The marker on disk comes before the flag in memory, so a failed write returns without setting
  // removed_.
  if (auto marked = Atomic(TrialPaths(run_.root).removed, run_.id); !marked) return marked;
  removed_.store(true);
  return success();
}

// Needs run_.recovery to be set, since it is dereferenced unchecked as the backend's input. The
// cluster state is saved only after the backend has succeeded.
Status SchoolBackend::Restore() {
  if (auto p = run_.output->progress("Restoring protected school"); !p) return p;
  ChildCommand command{
      program(), {"restore-trial"}, run_.vault.string(), environment(false), run_.recovery->str()};
  auto ran = run_child(command, kRecoveryTimeout);
  wipe(*command.input);
  if (!ran) return std::move(ran).take_error();
  return cluster_.Save();
}

}  // namespace qx::helper
