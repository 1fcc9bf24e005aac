/*
 * Runs a private PostgreSQL server for one workspace, from its identity record and passwords to
 * its shutdown. Open must come first, since it sets the paths, the identity and the passwords the
 * later steps use. Create then makes or checks the data folder, Start brings the server up on a
 * free loopback port, and Verify makes sure that the role and the school database exist. Queries
 * run through psql on the port that Start chose. Stop acts only on a server that this object
 * started and that can still be recognised as its own.
 */
#include "helper/workspace/database_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/random_id.h"
#include "common/unique_fd.h"
#include "helper/distribution/feed_reader.h"
#include "helper/process_keeper.h"
#include "helper/runtime_paths.h"
#include "helper/slots/storage_ops.h"
#include "helper/workspace/workspace_files.h"
#include "helper/workspace/workspace_layout.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The superuser that initdb creates, and the role AdminQuery connects as.
constexpr char kAdminRole[] = "qx_cluster_admin";
// Verify also writes this name out inside its SQL text, so both must change together.
constexpr char kAppRole[] = "qx_trial";
// PostgreSQL's usual port. Start passes over it when the system happens to offer it.
constexpr int kReservedPort = 5432;
constexpr int kStartAttempts = 3;
constexpr auto kQueryTimeout = 120000ms;
constexpr auto kInitdbTimeout = 120000ms;
// Longer than the 25 and 30 seconds given to pg_ctl itself, so that its own wait runs out first
// and it can report the failure.
constexpr auto kPgCtlTimeout = 35000ms;
// As long as pg_ctl's own "-t 25" wait.
constexpr auto kReadyWait = 25000ms;
constexpr char kServerNotReady[] = "pg_ctl reported a server that did not become ready.";

std::string trimmed(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// Keeps empty parts, so the result has at least one element and a final separator adds an empty
// last one: "a\n" gives "a" and "".
std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(at, start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  parts.push_back(text.substr(start));
  return parts;
}

// Two paths that name the same folder.
bool same_folder(const fs::path& a, const fs::path& b) {
  // A path that cannot be resolved counts as a different folder, so an error here leads to refusal
  // and not to a match.
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea);
  const fs::path cb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ca.lexically_normal() == cb.lexically_normal();
}

// The longest path a Unix socket may have, the terminating NUL excluded.
constexpr std::size_t kSocketPathLimit = sizeof(sockaddr_un::sun_path) - 1;

// The length must be 10 + 32 + 4 = 46 characters, with 32 lower-case hex digits in the middle.
// This is the form Create gives its password file, so no other file in the vault is picked for
// removal.
bool is_bootstrap_name(const std::string& name) {
  constexpr std::string_view kPrefix = "bootstrap-", kSuffix = ".tmp";
  if (name.size() != kPrefix.size() + 32 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix))
    return false;
  return name.substr(kPrefix.size(), 32).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The first failed removal ends the pass, and Create then goes no further.
Status remove_stale_bootstrap_files(const fs::path& vault) {
  auto entries = workspace_entries(vault);
  if (!entries) return std::move(entries).take_error();
  for (const auto& name : *entries)
    if (is_bootstrap_name(name))
      if (auto removed = remove_workspace_file(vault / name); !removed) return removed;
  return success();
}

}  // namespace

Status check_database_path(const fs::path& root) {
  // Reading the bytes as unsigned matters: as a signed char, a UTF-8 byte such as 0xC3 would be
  // negative, fall below 0x20 and refuse any folder name with an accented letter.
  for (unsigned char c : root.native()) {
    // Double-quoted arguments in pg_ctl's shell command expand $, ` and \; the server's
    // options are single-quoted there and its folder list splits at commas.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '$' || c == '`' ||
        c == ',')
      return fail(kUnsafeRuntimePath);
  }
  return success();
}

// Binds to port 0 on the loopback address, so that the system picks a free port, and reads the
// choice back. The socket closes on return and the port is not held for the server, which is one
// reason Start may need another attempt.
Result<int> Port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(std::strerror(errno) + std::string("."));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return fail(std::strerror(errno) + std::string("."));
  return static_cast<int>(ntohs(address.sin_port));
}

// A file still being written may be short. Seven lines with a final newline split into eight
// parts, the last of them empty, so that is not ready either. The fields are trimmed because the
// server may pad them with blanks.
bool PostmasterReadyOn(const std::string& pid_file_text, int port) {
  // Lines: PID, data directory, start time, port, socket folder, listen address, shared
  // memory key, status.
  const auto lines = split(pid_file_text, '\n');
  return lines.size() >= 8 && trimmed(lines[3]) == std::to_string(port) &&
         trimmed(lines[7]) == "ready";
}

// Tells whether postmaster.pid describes a live server of this workspace. The file alone does not
// prove it, since a process id can be used again, so the data folder in the file and the program
// behind the process must both match. A missing or malformed file gives false; a failure to read
// the file or the process link gives an error.
Result<bool> IsOwnedPostmaster(const fs::path& data, const fs::path& bin) {
  auto text = read_workspace_file(data / "postmaster.pid", 64 * 1024);
  if (!text) return std::move(text).take_error();
  if (!*text) return false;
  const auto lines = split(**text, '\n');
  if (lines.size() < 3) return false;
  const std::string first = trimmed(lines[0]);
  // At most nine digits, so that std::stoi below cannot overflow an int.
  if (first.empty() || first.size() > 9 ||
      first.find_first_not_of("0123456789") != std::string::npos)
    return false;
  if (!same_folder(trimmed(lines[1]), data)) return false;
  ProcessKeeper* keeper = process_keeper();
  if (!keeper) return false;
  // The server wrote its id as its own PID namespace numbers it.
  const auto pid = keeper->host_pid(std::stoi(first));
  if (!pid) return false;
  std::error_code ec;
  const fs::path image = fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;  // it ended meanwhile
    return fail(ec.message() + ".");
  }
  return same_folder(image, bin / "postgres");
}

DatabaseCluster::DatabaseCluster(const WorkspaceRun& run) : run_(run) {}

// OPENSSL_cleanse is used because a compiler may drop an ordinary overwrite of memory that is
// about to be freed.
DatabaseCluster::~DatabaseCluster() {
  OPENSSL_cleanse(admin_.data(), admin_.size());
  OPENSSL_cleanse(app_.data(), app_.size());
}

// Reports progress as a number and a label. Create sends 0, Start 1, and Verify 2 and then 3, so a
// new step means renumbering those that follow.
Status DatabaseCluster::database_step(int completed, const std::string& component) {
  return run_.output->emit(protocol::DatabaseStepLine{component, completed});
}

// The password travels in the environment and stays out of psql's argument list; the connection
// attempt is limited to five seconds.
std::vector<std::pair<std::string, std::string>> DatabaseCluster::password_env(
    const std::string& password) const {
  return {{"PGPASSWORD", password}, {"PGCONNECT_TIMEOUT", "5"}};
}

// Writes the whole identity to the path that Open has set.
Status DatabaseCluster::Save() {
  return save_identity(record_, identity_);
}

// Loads the workspace's identity or makes a new one, checks that it belongs to this run, and
// reveals the two passwords that the queries need.
Status DatabaseCluster::Open() {
  bin_ = run_.slots.at("postgres") / "bin";
  data_ = run_.vault / kClusterFolder;
  record_ = run_.vault / kIdentityFile;
  if (auto g = Guard(data_); !g) return g;
  if (auto g = Guard(record_); !g) return g;

  auto exists = workspace_entry_exists(record_);
  if (!exists) return std::move(exists).take_error();
  if (!*exists) {
    auto entries = workspace_entries(run_.vault);
    if (!entries) return std::move(entries).take_error();
    // A vault with files but no identity record is refused, so that a new identity is not laid
    // over data it does not belong to.
    if (!entries->empty()) return fail(kUnrecognisedWorkspace);
    Identity fresh;
    fresh.id = run_.id;
    fresh.sid = current_sid();
    fresh.schema_epoch =
        run_.registered ? static_cast<std::int32_t>(run_.catalog->database_schema()) : 0;
    // Each member gets its own secret and stores only the protected form. The clear text is wiped
    // before the result is checked, so the failure path wipes it too.
    for (std::string* member : {&fresh.app, &fresh.admin, &fresh.django}) {
      auto secret = Secret();
      if (!secret) return std::move(secret).take_error();
      auto protected_value = Protect(*secret);
      OPENSSL_cleanse(secret->data(), secret->size());
      if (!protected_value) return std::move(protected_value).take_error();
      *member = std::move(*protected_value);
    }
    fresh.major = run_.major;
    identity_ = std::move(fresh);
    // Saved before any database exists, so a run that stops later finds the same passwords again
    // next time.
    if (auto saved = Save(); !saved) return saved;
    new_ = true;
  } else {
    auto loaded = load_identity(record_);
    if (!loaded) return std::move(loaded).take_error();
    identity_ = std::move(*loaded);
  }

  if (identity_.maintenance_backup) return fail(kMaintenanceInterrupted);
  if (identity_.id != run_.id || identity_.sid != current_sid() || identity_.major != run_.major)
    return fail(kIdentityMismatch);
  const std::int64_t schema = run_.catalog->database_schema();
  // A stored epoch of 0 counts as 1. A registered workspace that already existed must then match
  // the catalog's schema, with one exception: epoch 3 is accepted with schema 4, while epoch 2
  // with schema 4 is refused.
  const std::int64_t epoch = std::max<std::int64_t>(identity_.schema_epoch, 1);
  if (run_.registered && !new_ && epoch != schema && !(epoch == 3 && schema == 4))
    return fail(kAuthorisedMigration);

  auto app = Reveal(identity_.app);
  if (!app) return std::move(app).take_error();
  app_ = std::move(*app);
  auto admin = Reveal(identity_.admin);
  if (!admin) return std::move(admin).take_error();
  admin_ = std::move(*admin);
  return success();
}

// Makes the cluster in a temporary folder and moves it into place once initdb has finished, so the
// final name does not appear on a half-made cluster. An existing cluster only has its major
// version checked.
Status DatabaseCluster::Create() {
  if (auto step = database_step(0, "Checking database files"); !step) return step;
  auto exists = workspace_entry_exists(data_);
  if (!exists) return std::move(exists).take_error();
  if (!*exists) {
    // Coordinated maintenance checks an existing school and never makes a new one.
    if (identity_.initialized || run_.maintenance_backend) return fail(kDatabaseMissing);
    // A password file that an interrupted run left behind holds the superuser password in
    // the clear; it is of no use to anyone and goes before anything else.
    if (auto removed = remove_stale_bootstrap_files(run_.vault); !removed) return removed;
    const fs::path initializing = run_.vault / kClusterInitializing;
    auto half = workspace_entry_exists(initializing);
    if (!half) return std::move(half).take_error();
    // What an interrupted initdb left is reported, not deleted or reused.
    if (*half) return fail(kInterruptedInitialization);

    auto guid = random_guid_hex();
    if (!guid) return std::move(guid).take_error();
    const fs::path bootstrap = run_.vault / ("bootstrap-" + *guid + ".tmp");
    if (auto g = Guard(bootstrap); !g) return g;
    std::string password_line = admin_ + "\r\n";
    auto written = write_new_file(bootstrap, password_line);
    OPENSSL_cleanse(password_line.data(), password_line.size());
    // Placeholder for when the password file could not be written; that error is returned first,
    // so this empty one is not shown.
    Result<std::string> made = fail("");
    if (written) {
      made = run_child({(bin_ / "initdb").string(),
                        {"-D", initializing.string(), "-U", kAdminRole, "--auth=scram-sha-256",
                         "--pwfile=" + bootstrap.string(), "--encoding=UTF8", "--locale=C"},
                        run_.vault.string(),
                        {},
                        std::nullopt},
                       kInitdbTimeout);
    }
    // The password file goes whether initdb succeeded or not.
    const auto removed = remove_workspace_file(bootstrap);
    // The order of these checks decides which error is reported: the write, then initdb, then the
    // removal. The move comes after all three, so a password file that could not be removed also
    // stops it.
    if (!written) return written;
    if (!made) return std::move(made).take_error();
    if (!removed) return removed;
    StopSignal never;  // the move is not cancelled
    if (auto moved = MoveOwnedDirectory(initializing, data_, never); !moved) return moved;
  }
  if (run_.stop->cancelled()) return fail(kCancelled);
  auto version = read_workspace_file(data_ / "PG_VERSION", 4096);
  if (!version) return std::move(version).take_error();
  // A missing version file is treated like a wrong version.
  if (!*version || trimmed(**version) != run_.major) return fail(kMajorMismatch);
  return success();
}

// Builds the one string that pg_ctl passes on to the server; port_ must be set before the call.
std::string DatabaseCluster::server_options() const {
  std::string options = "-p " + std::to_string(port_) +
                        " -c listen_addresses=127.0.0.1 -c logging_collector=off"
                        " -c log_min_error_statement=panic";
  if (run_.registered) options += " -c shared_buffers=32MB -c max_connections=24";
  // The socket lives inside the workspace (the system's socket folder is not the user's);
  // where its path would be too long for a socket, the server listens on TCP alone, which is
  // all that the helper and the backend use.
  const fs::path sockets = run_.vault / kSocketFolder;
  const std::string socket_file = (sockets / (".s.PGSQL." + std::to_string(port_))).string();
  // On Linux the limit is 107 bytes, and five are kept spare: a socket path of 102 bytes is used,
  // one of 103 is not.
  const std::string folder =
      socket_file.size() + 5 <= kSocketPathLimit ? sockets.string() : std::string();
  options += " -c unix_socket_directories='" + folder + "'";
  return options;
}

Status DatabaseCluster::Start() {
  if (auto step = database_step(1, "Starting the database"); !step) return step;
  if (auto folder = PrivateFolder(run_.vault / kSocketFolder); !folder) return folder;
  // Each attempt asks for a new port. Drawing the reserved port uses up an attempt, and if no
  // attempt starts a server for that reason the loop ends with kNoPrivatePort.
  for (int attempt = 1; attempt <= kStartAttempts && !started_; ++attempt) {
    auto port = Port();
    if (!port) return std::move(port).take_error();
    if (*port == kReservedPort) continue;
    port_ = *port;
    auto ran =
        run_child({(bin_ / "pg_ctl").string(),
                   {"start", "-D", data_.string(), "-l", (run_.vault / kPostgresLog).string(), "-o",
                    server_options(), "-w", "-t", "25"},
                   run_.vault.string(),
                   {},
                   std::nullopt},
                  kPgCtlTimeout);
    if (ran) {
      // Set before the readiness wait, so that Stop still tries to shut the server down when that
      // wait fails or is cancelled.
      started_ = true;
      break;
    }
    auto pid_file = workspace_entry_exists(data_ / "postmaster.pid");
    if (!pid_file) return std::move(pid_file).take_error();
    // Another port is tried only when no postmaster.pid exists. If the file is there, a server may
    // be running or starting on this data folder, and a second start could not help.
    if (*pid_file || attempt == kStartAttempts) return std::move(ran).take_error();
  }
  if (!started_) return fail(kNoPrivatePort);
  if (auto ready = wait_until_ready(); !ready) return ready;
  if (run_.warm)
    if (auto warmed = run_.warm->Finish(); !warmed) return warmed;
  if (run_.stop->cancelled()) return fail(kCancelled);
  return success();
}

// pg_ctl's wait trusts a postmaster.pid that names the PID it started and a start time
// within two seconds. Inside a new PID namespace the numbers repeat from run to run, so a
// file left by a server killed moments ago can pass for the new one: wait until the file
// names this start's port and says ready.
Status DatabaseCluster::wait_until_ready() {
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  for (;;) {
    auto text = read_workspace_file(data_ / "postmaster.pid", 64 * 1024);
    if (!text) return std::move(text).take_error();
    // Readiness is tested before cancellation and the deadline, so a server that became ready at
    // the last moment still counts.
    if (*text && PostmasterReadyOn(**text, port_)) return success();
    if (run_.stop->cancelled()) return fail(kCancelled);
    if (std::chrono::steady_clock::now() >= deadline) return fail(kServerNotReady);
    std::this_thread::sleep_for(20ms);
  }
}

// No -c or -f is passed, so psql reads the SQL from its input and a password inside a statement
// stays out of the arguments. -X skips the user's psqlrc, -w prevents a password prompt, and
// ON_ERROR_STOP makes a failed statement fail the command. -qAt gives bare rows with "|" between
// fields, the form that Verify splits.
Result<std::string> DatabaseCluster::query(const std::string& sql, bool admin) {
  return run_child({(bin_ / "psql").string(),
                    {"-X", "-w", "-qAt", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                     std::to_string(port_), "-U", admin ? kAdminRole : kAppRole, "-d",
                     admin ? std::string("postgres") : school_database()},
                    run_.vault.string(),
                    password_env(admin ? admin_ : app_),
                    sql},
                   kQueryTimeout);
}

Result<std::string> DatabaseCluster::AdminQuery(const std::string& sql) {
  return query(sql, true);
}

Result<std::string> DatabaseCluster::AppQuery(const std::string& sql) {
  return query(sql, false);
}

// Safe to repeat after an interruption, because each part is created only if the server reports it
// missing. If the role was made but the database was not, the next run creates just the database.
Status DatabaseCluster::Verify() {
  if (auto step = database_step(2, "Verifying the school database"); !step) return step;
  auto facts = AdminQuery(
      "SELECT current_setting('data_directory'),current_setting('server_version_num')::int / "
      "10000,EXISTS(SELECT FROM pg_catalog.pg_roles WHERE rolname='qx_trial'),EXISTS(SELECT FROM "
      "pg_catalog.pg_database WHERE datname='" +
      school_database() + "');");
  if (!facts) return std::move(facts).take_error();
  const auto fields = split(*facts, '|');
  // The server must report this workspace's data folder and major version, which rules out another
  // server answering on the same port.
  if (fields.size() != 4 || fields[1] != run_.major || !same_folder(fields[0], data_))
    return fail(kDatabaseIdentity);
  if (fields[2] != "t") {
    // The role comes before the database because the database names it as owner. The statement
    // holds the password in the clear, so it is wiped once it has run.
    std::string sql =
        "CREATE ROLE qx_trial LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD '" + app_ + "';";
    auto made = AdminQuery(sql);
    OPENSSL_cleanse(sql.data(), sql.size());
    if (!made) return std::move(made).take_error();
  }
  if (fields[3] != "t") {
    // Once the workspace has been initialised, a missing database means lost data, so it is
    // reported and not replaced by an empty one.
    if (identity_.initialized || run_.maintenance_backend) return fail(kSchoolDatabaseMissing);
    auto made = AdminQuery("CREATE DATABASE " + school_database() + " OWNER qx_trial;");
    if (!made) return std::move(made).take_error();
  }
  // Recorded only after both role and database exist. From then on, Create and Verify refuse to
  // make a missing cluster or school database anew.
  if (!identity_.initialized) {
    identity_.initialized = true;
    if (auto saved = Save(); !saved) return saved;
  }
  return database_step(3, "Database ready");
}

Status DatabaseCluster::Stop() {
  if (!started_) return success();
  auto owned = IsOwnedPostmaster(data_, bin_);
  if (!owned) return std::move(owned).take_error();
  // A server that has already ended, or whose process is not ours, needs no stopping, and pg_ctl
  // is not run.
  if (!*owned) return success();
  auto stopped = run_child({(bin_ / "pg_ctl").string(),
                            {"stop", "-D", data_.string(), "-m", "fast", "-w", "-t", "30"},
                            run_.vault.string(),
                            {},
                            std::nullopt},
                           kPgCtlTimeout);
  if (!stopped) return std::move(stopped).take_error();
  // Cleared only after pg_ctl has succeeded, so a failed stop can be tried again.
  started_ = false;
  return success();
}

}  // namespace qx::helper
