// The workspace's private PostgreSQL cluster: the identity record, the cluster made by
// `initdb` into `cluster.initializing` and then moved to `cluster`, the server started with
// `pg_ctl` on a random loopback port (never 5432, three tries) with its Unix socket inside
// the workspace, the checks and the one-time creation of the backend's role and school
// database through `psql`, and the final stop of a server that is provably this workspace's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "helper/child_runner.h"
#include "helper/workspace/identity_record.h"
#include "helper/workspace/workspace_run.h"

namespace qx::helper {

inline constexpr char kUnrecognisedWorkspace[] = "An unrecognised workspace requires recovery.";
inline constexpr char kMaintenanceInterrupted[] =
    "Maintenance was interrupted. Preserve this workspace and restore its verified pre-update "
    "backup into a separate profile.";
inline constexpr char kIdentityMismatch[] = "Workspace identity or database version mismatch.";
inline constexpr char kAuthorisedMigration[] =
    "This encrypted workspace requires an authorised migration. Pending changes were preserved.";
inline constexpr char kDatabaseMissing[] = "Existing database is missing. Recovery is required.";
inline constexpr char kInterruptedInitialization[] =
    "Interrupted initialization retained for recovery.";
inline constexpr char kMajorMismatch[] = "Database major version mismatch.";
inline constexpr char kNoPrivatePort[] = "Could not reserve a private port.";
inline constexpr char kDatabaseIdentity[] = "Database identity or version mismatch.";
inline constexpr char kSchoolDatabaseMissing[] = "Existing school database is missing.";
inline constexpr char kUnsafeRuntimePath[] =
    "The runtime folder's path holds characters that the private database cannot use.";

// pg_ctl starts the server through the shell: a runtime root holding a character that the
// shell or the server's option parser would interpret is refused before anything is made.
Status check_database_path(const std::filesystem::path& root);

// A free TCP port on 127.0.0.1 (the listener is closed again).
Result<int> Port();

// Whether `data`/postmaster.pid names a running server of this data directory started from
// `bin`/postgres. The file's process id is the one seen inside the helper's process keeper.
// Whether a postmaster.pid text says its server is ready and listens on `port`: the server
// rewrites the file when it starts, so a file left by an earlier server names another port.
bool PostmasterReadyOn(const std::string& pid_file_text, int port);

Result<bool> IsOwnedPostmaster(const std::filesystem::path& data, const std::filesystem::path& bin);

class DatabaseCluster {
 public:
  explicit DatabaseCluster(const WorkspaceRun& run);
  ~DatabaseCluster();  // wipes the revealed passwords
  DatabaseCluster(const DatabaseCluster&) = delete;
  DatabaseCluster& operator=(const DatabaseCluster&) = delete;

  Status Open();    // the identity record
  Status Create();  // the cluster, once
  Status Start();   // the server on a private port
  Status Verify();  // the checks, the role and the school database
  // Stops the server when this run started it and it is still this workspace's own.
  Status Stop();

  Result<std::string> AdminQuery(const std::string& sql);
  // The same as the backend's role, on the school database.
  Result<std::string> AppQuery(const std::string& sql);

  Identity& identity() { return identity_; }
  bool is_new() const { return new_; }
  bool started() const { return started_; }
  int port() const { return port_; }
  const std::string& app_password() const { return app_; }
  std::filesystem::path bin() const { return bin_; }
  std::filesystem::path data() const { return data_; }
  std::string school_database() const { return "qx_trial_" + run_.id; }
  Status Save();

 private:
  Status wait_until_ready();  // the started server, not a file left by an earlier one
  Status database_step(int completed, const std::string& component);
  std::vector<std::pair<std::string, std::string>> password_env(const std::string& password) const;
  std::string server_options() const;
  Result<std::string> query(const std::string& sql, bool admin);

  const WorkspaceRun& run_;
  std::filesystem::path bin_;
  std::filesystem::path data_;
  std::filesystem::path record_;
  Identity identity_;
  bool new_ = false;
  bool started_ = false;
  int port_ = 0;
  std::string admin_;
  std::string app_;
};

}  // namespace qx::helper
