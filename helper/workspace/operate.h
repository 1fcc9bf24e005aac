// One opening of a workspace from its identity record to the end of serving: the private
// database, the school backend and, when the backend announced the workspace's removal, the
// clearing of its folder.
#pragma once

#include "common/result.h"
#include "helper/workspace/database_cluster.h"
#include "helper/workspace/workspace_run.h"

namespace qx::helper {

inline constexpr char kServerStillRunning[] =
    "Close the private school database before cleaning its storage.";
inline constexpr char kUnrecognisedFiles[] =
    "Unrecognised files were preserved in the cleared workspace.";
inline constexpr char kOwnershipUnknown[] = "Workspace ownership could not be established.";

// Returns normally after a stop request or the backend's retirement once serving has begun;
// a stop request before the ready line fails with the cancellation.
Status Operate(const WorkspaceRun& run);

// Clears the folder of a workspace whose removal the backend announced; its database server
// has been stopped. Refuses a folder holding anything but the workspace's own entries.
Status ClearWorkspace(const WorkspaceRun& run, DatabaseCluster& cluster);

}  // namespace qx::helper
