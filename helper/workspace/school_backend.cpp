/*
 * Brings a school's backend program from installed files to a served address, running it as a
 * child process that gets its settings through environment variables. Check has to come first: it
 * chooses the catalog entry that Configure dereferences and makes the secrets that the child's
 * environment carries. Configure then migrates the database if needed, and Serve starts the
 * backend, waits for readiness and watches it until it ends. All three share the cluster's
 * identity record, which Check compares, Configure updates in memory and Serve saves once the
 * backend is ready. Control lines from the child reach the supervising loop through atomic flags.
 */
#include "helper/workspace/school_backend.h"

#include <openssl/crypto.h>

#include <chrono>

#include "common/random_id.h"
#include "helper/distribution/feed_reader.h"
#include "helper/process_keeper.h"
#include "helper/slots/prepare.h"
#include "helper/workspace/backend_readiness.h"
#include "helper/workspace/control_lines.h"
#include "helper/workspace/identity_record.h"

namespace qx::helper {

// Collation "C" sorts by bytes, so the digest does not depend on the database's locale. The hashed
// text has one app/name pair per line, such as auth/0001_initial. Over no rows string_agg gives
// NULL instead of a digest, which Configure's check for 64 hexadecimal digits has to catch.
const char kMigrationHistorySql[] =
    "SELECT encode(sha256(convert_to(string_agg(app || '/' || name, E'\\n' ORDER BY app COLLATE "
    "\"C\", name COLLATE \"C\"), 'UTF8')), 'hex') FROM public.django_migrations;";

// Configure runs this before and after a migration and compares the two digests, so every table
// and column named here must survive a migration; a renamed one makes the second query fail.
// Columns that a migration adds do not alter the result. Ordering by id or key matters because
// rows rewritten by a migration may come back in another physical order.
const char kSchoolProofSql[] =
    "SELECT encode(sha256(convert_to(jsonb_build_array("
    "(SELECT jsonb_agg(jsonb_build_array(provisional_id, school_id, created_at, expires_at)) "
    "FROM local_trial_trialworkspace),"
    "(SELECT jsonb_agg(jsonb_build_array(id, sync_id, school_id, reg_number, first_name, "
    "last_name, current_class_id) ORDER BY id) FROM students_student),"
    "(SELECT jsonb_agg(jsonb_build_array(id, school_id, password, role, is_active) ORDER BY id) "
    "FROM users_user),"
    "(SELECT jsonb_agg(jsonb_build_array(id, school_id, name) ORDER BY id) FROM "
    "classes_schoolclass),"
    "(SELECT jsonb_agg(jsonb_build_array(key, encode(sha256(content), 'hex')) ORDER BY key) FROM "
    "local_trial_trialimage))::text, 'UTF8')), 'hex');";

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kMigrateTimeout = 1800000ms;
constexpr auto kReadySlice = 150ms;
constexpr auto kReadyLimit = 60s;
constexpr auto kSuperviseSlice = 750ms;
constexpr auto kKillWait = 5000ms;

bool is_lower_hex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

SchoolBackend::SchoolBackend(const WorkspaceRun& run, DatabaseCluster& cluster)
    : run_(run), cluster_(cluster) {}

SchoolBackend::~SchoolBackend() {
  // OPENSSL_cleanse is used because a plain memset on strings about to be destroyed may be
  // optimised away.
  for (std::string* s : {&django_, &control_secret_, &grant_})
    OPENSSL_cleanse(s->data(), s->size());
}

std::string SchoolBackend::program() const {
  return (run_.slots.at("backend") / "DidadEradavu").string();
}

// The grant is passed only to the serving backend; the migrate child runs without it.
std::vector<std::pair<std::string, std::string>> SchoolBackend::environment(bool with_grant) const {
  std::vector<std::pair<std::string, std::string>> env = {
      {"ZOLT_RUNTIME_DATA_ROOT", run_.vault.string()},
      {"DEPLOYMENT_MODE", "local_trial"},
      {"ENVIRONMENT", "development"},
      {"DJANGO_SETTINGS_MODULE", "config.trial_settings"},
      {"SECRET_KEY", django_},
      {"TRIAL_DB_PASSWORD", cluster_.app_password()},
      {"TRIAL_DB_PORT", std::to_string(cluster_.port())},
      {"TRIAL_PG_BIN", cluster_.bin().string()},
      {"TRIAL_WORKSPACE_ID", run_.id},
      {"TRIAL_BROWSER_HOST", host_},
      {"TRIAL_CONTROL_SECRET", control_secret_},
      {"TRIAL_PORTAL", run_.slots.at("portal").string()},
  };
  if (run_.registered && run_.personal) env.emplace_back("PERSONAL_CONNECTION", *run_.personal);
  if (with_grant) env.emplace_back("TRIAL_BROWSER_GRANT", grant_);
  return env;
}

// Fills the run's secrets and host name, then refuses an installed backend that does not fit the
// record. It changes only this object, not the record.
Status SchoolBackend::Check() {
  auto django = Reveal(cluster_.identity().django);
  if (!django) return std::move(django).take_error();
  django_ = std::move(*django);
  auto guid = random_guid_hex();
  if (!guid) return std::move(guid).take_error();
  // A new host name for each run means that browser data kept per host, such as cookies, does not
  // carry over from an earlier run.
  host_ = "qx-" + *guid + ".localhost";
  for (std::string* s : {&control_secret_, &grant_}) {
    auto secret = Secret();
    if (!secret) return std::move(secret).take_error();
    *s = std::move(*secret);
  }

  // entry_ points into the catalog's own list, so the catalog must outlive this object.
  if (run_.catalog->components)
    for (const Package& p : *run_.catalog->components)
      if (p.name == "backend") entry_ = &p;
  const Identity& record = cluster_.identity();
  // A lower sequence than the recorded one is refused, and so is an equal sequence with another
  // digest. With 7 recorded, 6 fails, 7 passes only with the same sha256, and 8 passes.
  if (!entry_ || run_.slots.at("backend").filename() != Slots::SlotName(*entry_) ||
      record.backend_sequence > entry_->sequence ||
      (record.backend_sequence == entry_->sequence && record.backend_digest != entry_->sha256))
    return fail(kBackendOlder);
  // A recorded epoch of 0 counts as 1, here and in Configure, so such a record still fits a
  // catalog whose schema is 1.
  const std::int64_t epoch = std::max<std::int64_t>(record.schema_epoch, 1);
  if (!cluster_.is_new() && epoch > run_.catalog->database_schema()) return fail(kNewerSchema);
  return success();
}

Status SchoolBackend::Configure() {
  Identity& record = cluster_.identity();
  const std::int64_t schema = run_.catalog->database_schema();
  const std::int64_t epoch = std::max<std::int64_t>(record.schema_epoch, 1);
  bool migrated = false;
  // Registered workspaces skip the history check and the migration, and go straight to the record
  // update at the end.
  if (!run_.registered) {
    // A recorded history must still match the database before anything is changed; a difference
    // means that migrations were applied or lost outside this record.
    if (record.migration_history) {
      auto history = cluster_.AppQuery(kMigrationHistorySql);
      if (!history) return std::move(history).take_error();
      if (*history != *record.migration_history) return fail(kHistoryChanged);
    }
    auto configured =
        cluster_.AppQuery("SELECT to_regclass('public.django_migrations') IS NOT NULL;");
    if (!configured) return std::move(configured).take_error();
    const bool is_configured = *configured == "t";
    // Migration tables without a recorded history are accepted only if the database holds exactly
    // one trial, with this workspace's id. The dashes are stripped because run_.id is 32 bare
    // hexadecimal digits.
    if (is_configured && !record.migration_history) {
      auto table =
          cluster_.AppQuery("SELECT to_regclass('public.local_trial_trialworkspace') IS NOT NULL;");
      if (!table) return std::move(table).take_error();
      if (*table != "t") return fail(kIncompleteConfiguration);
      auto trial = cluster_.AppQuery(
          "SELECT count(*)=1 AND bool_and(replace(provisional_id::text,'-','')='" + run_.id +
          "') FROM local_trial_trialworkspace;");
      if (!trial) return std::move(trial).take_error();
      if (*trial != "t") return fail(kIncompleteConfiguration);
    }
    // A school configured by the backend that is about to be replaced counts as unchanged
    // when coordinated maintenance names that very backend as the one before the update.
    const bool changed = !record.migration_history ||
                         (record.schema_epoch == 0 && record.backend_digest != entry_->sha256 &&
                          (!run_.maintenance_backend || !record.backend_digest ||
                           run_.maintenance_backend->filename().string() !=
                               "v" + std::to_string(record.backend_sequence) + "-" +
                                   record.backend_digest->substr(0, 16)));
    if (!is_configured || schema != epoch || changed) {
      std::optional<std::string> proof;
      // The proof is taken before the backup and the migration, so that it describes the untouched
      // school. A first configuration has no records to prove.
      if (is_configured) {
        auto kept = cluster_.AppQuery(kSchoolProofSql);
        if (!kept) return std::move(kept).take_error();
        proof = std::move(*kept);
        if (auto saved = MaintenanceBackup(); !saved) return saved;
      }
      // Last cancellation check before the migration starts; from there on the progress callback
      // merely stops relaying steps.
      if (run_.stop->cancelled()) return fail(kCancelled);
      if (auto p = run_.output->progress("Configuring school"); !p) return p;
      HelperOutput& output = *run_.output;
      StopSignal& stop = *run_.stop;
      auto ran =
          run_child({program(), {"migrate"}, run_.vault.string(), environment(false), std::nullopt},
                    kMigrateTimeout, [&output, &stop](const std::string& line) {
                      auto step = read_migration_progress(line);
                      if (!step || stop.cancelled()) return;
                      (void)output.emit(protocol::MigrationStepLine{step->completed, step->total});
                    });
      if (!ran) return std::move(ran).take_error();
      if (proof) {
        auto again = cluster_.AppQuery(kSchoolProofSql);
        if (!again) return std::move(again).take_error();
        if (*again != *proof) return fail(kProofDiffers);
      }
      auto history = cluster_.AppQuery(kMigrationHistorySql);
      if (!history) return std::move(history).take_error();
      if (!is_lower_hex64(*history)) return fail(kUnverifiedSchool);
      // The new history is recorded only after the records have matched their proof.
      record.migration_history = *history;
      migrated = true;
    }
  }
  // Coordinated maintenance proves a candidate that is not accepted yet: unless it migrated
  // the school, the record keeps naming the installed backend, so that a helper ended before
  // the acceptance leaves a school that the installed runtime still opens. The first opening
  // with the accepted candidate records it.
  if (run_.maintenance_backend && !migrated) return success();
  record.schema_epoch = static_cast<std::int32_t>(schema);
  record.backend_sequence = entry_->sequence;
  record.backend_digest = entry_->sha256;
  record.migrated_digest = entry_->sha256;
  // A migrated database no longer matches the old recorded history, so the record is saved at
  // once. Without a migration the changes stay in memory until Serve saves them.
  if (migrated) return cluster_.Save();
  return success();
}

Status SchoolBackend::Serve() {
  if (run_.stop->cancelled()) return fail(kCancelled);
  if (auto p = run_.output->progress("Starting local services"); !p) return p;

  BackendReadiness readiness;
  // The callbacks hold references to this context and to readiness. Both are declared before the
  // child, so they outlive it on every return path.
  ControlContext context{control_secret_, host_, run_.registered, run_.unlock_input.has_value()};
  HelperOutput& output = *run_.output;
  auto on_line = [&](const std::string& line) {
    const ControlEffect effect = read_control_line(context, line);
    using Kind = ControlEffect::Kind;
    switch (effect.kind) {
      case Kind::kUnlockFailed:
        readiness.unlock_failed(effect.text);
        break;
      case Kind::kReady:
        readiness.ready(effect.text);
        break;
      case Kind::kNotice:
        (void)output.emit(protocol::NoticeLine{effect.text});
        break;
      case Kind::kReceipt:
        (void)output.emit(protocol::ReceiptLine{effect.lease, effect.synced});
        break;
      case Kind::kRemoved:
        // A removal does not end serving; the flag is left for the caller to read through
        // removed() afterwards.
        removed_.store(true);
        break;
      case Kind::kRetire:
        // Only a flag is set here; the supervising loop sees it within one slice of 750 ms and
        // ends the backend.
        retire_.store(true);
        break;
      case Kind::kNone:
        break;
    }
  };
  auto on_error = [&](const std::string& line) {
    if (auto text = error_line_text(line)) readiness.error_line(std::move(*text));
  };
  const bool unlocking = run_.unlock_input.has_value();
  auto child = start_child({program(),
                            {unlocking ? "serve-unlocked" : "serve"},
                            run_.vault.string(),
                            environment(true),
                            run_.unlock_input},
                           on_line, on_error);
  if (!child) return std::move(child).take_error();
  RunningChild& backend = **child;

  // The lambda gathers every outcome into one status, so that failures, cancellation and normal
  // ends all pass through the kill and wait below.
  const Status served = [&]() -> Status {
    const auto started = Clock::now();
    for (;;) {
      if (readiness.wait(kReadySlice)) break;
      if (run_.stop->cancelled()) return fail(kCancelled);
      if (backend.has_exited() || Clock::now() - started > kReadyLimit) {
        // The last lines of a backend that has just ended are read first.
        backend.wait_for_output(Clock::now() + 200ms);
        return fail(readiness.readiness_failure());
      }
    }
    // The wait also ends when an unlock fails, and then there is no authority to serve.
    const auto ready = readiness.authority();
    if (!ready) return fail(readiness.unlock_failure());
    const std::string& authority = *ready;
    // The backup mark is cleared only once the backend has proved ready, so a migration that fails
    // earlier leaves it in the record.
    cluster_.identity().maintenance_backup.reset();
    if (auto saved = cluster_.Save(); !saved) return saved;
    // A maintenance run ends here, without a ready record or supervision.
    if (run_.maintenance_backend) return output.progress("Updated school verified");
    if (cluster_.is_new() && !run_.registered)
      if (auto n = output.emit(protocol::NoticeLine{"prepared"}); !n) return n;
    ProcessKeeper* keeper = process_keeper();
    const int pid =
        keeper ? keeper->host_pid(backend.pid()).value_or(backend.pid()) : backend.pid();
    if (auto ready = output.emit(protocol::ReadyLine{"http://" + authority + "/_desktop/" + grant_,
                                                     cluster_.port(), pid});
        !ready)
      return ready;
    for (;;) {
      // The order decides the result when events coincide: a stop request or an announced
      // retirement makes the backend's exit a normal end, not a failure.
      if (run_.stop->wait_for(kSuperviseSlice)) return success();
      if (retire_.load()) return success();
      if (backend.has_exited()) return fail(kPortalStopped);
    }
  }();
  if (!backend.has_exited()) {
    backend.kill();
    (void)backend.wait(kKillWait);
  }
  // The child is released before the removal backup begins.
  child->reset();
  if (!served) return served;
  // A stop request wins over a retirement: the removal backup is then skipped.
  if (retire_.load() && !run_.stop->cancelled()) return RemovalBackup();
  return success();
}

}  // namespace qx::helper
