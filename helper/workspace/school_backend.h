// The school backend of a workspace once its database is ready: the checks of the installed
// backend against the record, the configuration ("migrate") guarded by the migration history
// and the school-record proof, the serving backend with its readiness wait, the ready
// address, supervision and its end.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "helper/workspace/database_cluster.h"
#include "helper/workspace/workspace_run.h"

namespace qx::helper {

inline constexpr char kBackendOlder[] =
    "Installed backend is older than this workspace schema. Recovery is required.";
inline constexpr char kNewerSchema[] = "A newer workspace schema requires its compatible runtime.";
inline constexpr char kHistoryChanged[] =
    "Workspace migration history changed. Recovery is required.";
inline constexpr char kIncompleteConfiguration[] =
    "Incomplete configuration requires recovery. The existing database was preserved.";
inline constexpr char kProofDiffers[] =
    "School record verification failed. The verified pre-update backup is retained.";
inline constexpr char kUnverifiedSchool[] = "Could not verify the configured school database.";
inline constexpr char kPortalStopped[] =
    "The school portal stopped. Reopen your workspace to recover.";
inline constexpr char kMaintenanceDeferred[] =
    "Maintenance deferred. School records were preserved.";
inline constexpr char kBackupOutsideStorage[] =
    "Choose a new recovery file outside desktop storage.";

// The migration history digest and the school-record proof, as the server computes them.
extern const char kMigrationHistorySql[];
extern const char kSchoolProofSql[];

class SchoolBackend {
 public:
  SchoolBackend(const WorkspaceRun& run, DatabaseCluster& cluster);
  ~SchoolBackend();  // wipes the secrets of the run

  Status Check();      // the installed backend against the catalog and the record
  Status Configure();  // "migrate" when the school needs it (never for a registered workspace)
  Status Serve();      // until a stop request, the backend's retirement or its failure
  Status Restore();    // "restore-trial" into the configured, empty school

  bool removed() const { return removed_.load(); }

 private:
  std::vector<std::pair<std::string, std::string>> environment(bool with_grant) const;
  std::string program() const;
  // The backup before a configured school is migrated; sets the record's `maintenanceBackup`.
  Status MaintenanceBackup();
  // The backup the user saves before a retired trial is removed; may mark it removed.
  Status RemovalBackup();

  const WorkspaceRun& run_;
  DatabaseCluster& cluster_;
  const Package* entry_ = nullptr;
  std::string django_;
  std::string host_;
  std::string control_secret_;
  std::string grant_;
  std::atomic<bool> retire_{false};
  std::atomic<bool> removed_{false};
};

}  // namespace qx::helper
