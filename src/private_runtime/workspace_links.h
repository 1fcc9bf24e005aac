// What a workspace start and its output relay reach outside the runtime state: the desktop
// session, notifications, the window that asked for the workspace (every window operation is
// handed to the main thread) and the end of the program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/private_runtime/runtime_state.h"

namespace qx {

class Application;

struct WorkspaceLinks {
  Runtime* runtime = nullptr;
  std::function<std::uint64_t()> session_generation;
  // Clears the selected account when nothing happened since `generation`; true when it did.
  std::function<bool(std::uint64_t generation)> undo_account_selection;
  std::function<void(const std::string& workspace)> forget_workspace;
  std::function<void(const std::string& workspace, std::uint64_t generation, std::int64_t lease,
                     std::int64_t synced)>
      record_workspace_lease;
  std::function<void(const std::string& kind)> notify_desktop;
  // Hands a script to the window; never waits for it and never fails visibly.
  std::function<void(const std::string& script)> evaluate_script;
  // False when the navigation could not be started.
  std::function<bool(const std::string& url)> navigate;
  std::function<std::optional<std::string>()> current_url;
  std::function<void(int code)> exit;
  // Told when a relay has handled its helper's end completely (optional; tests watch it).
  std::function<void()> relay_ended;
};

// The links of the real program for window `window`.
WorkspaceLinks workspace_links(Application& app, const std::string& window);

}  // namespace qx
