// The names inside a workspace folder. The folder is also the school backend's data root, so
// the backend keeps its own files in one folder of its own (`backend`), and the database
// server's Unix socket lives in `run`; clearing a removed workspace accepts exactly these
// entries and refuses anything else.
#pragma once

#include <array>
#include <string_view>

namespace qx::helper {

inline constexpr char kIdentityFile[] = "identity.json";
inline constexpr char kClusterFolder[] = "cluster";
inline constexpr char kClusterInitializing[] = "cluster.initializing";
inline constexpr char kPostgresLog[] = "postgres.log";
inline constexpr char kSocketFolder[] = "run";
inline constexpr char kBackendFolder[] = "backend";

// What a workspace folder may hold when it is cleared.
inline constexpr std::array<std::string_view, 5> kClearableEntries = {
    kClusterFolder, kIdentityFile, kPostgresLog, kSocketFolder, kBackendFolder};

}  // namespace qx::helper
