// Starting a workspace: stages and verifies the helper, starts it for a local trial, a
// restore or a registered workspace, writes the request line, records the start in the
// runtime state and hands the helper's output to its relay thread. Returns as soon as the
// helper runs; progress, the ready address and the end arrive through the relay.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/private_runtime/workspace_links.h"
#include "src/private_runtime/workspace_relay.h"

namespace qx {

inline constexpr char kDesktopClosing[] = "Desktop is closing. Wait for it to finish.";
inline constexpr char kPreviousStopping[] =
    "The previous workspace is stopping. Wait for it to finish before trying again.";
inline constexpr char kWorkspaceActive[] = "A workspace is already active.";
inline constexpr char kCannotStartManager[] = "Cannot start the private workspace manager.";
inline constexpr char kCannotOpenRegistered[] = "Cannot open the registered workspace.";

struct WorkspaceStart {
  bool assisted = false;                  // the helper asks for an offline bundle folder
  std::optional<nlohmann::json> request;  // a registered workspace's request object
  bool restore = false;                   // without a request: restore a recovery backup
  OpenIntent intent = OpenIntent::kOpen;
};

// The helper's five arguments for a start under `root`.
std::vector<std::string> workspace_arguments(const std::filesystem::path& root,
                                             const WorkspaceStart& start);

// For window `window` of the application, under the runtime root.
Status start_private_workspace(Application& app, const std::string& window,
                               const WorkspaceStart& start);
// The same with the links and the runtime root given.
Status start_workspace(const WorkspaceLinks& links, const std::filesystem::path& root,
                       const WorkspaceStart& start);

}  // namespace qx
