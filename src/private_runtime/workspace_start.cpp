/*
 * Turns a start request into a running helper process and a detached thread that relays its
 * output. The arguments, the environment and the request line are built first. The phase checks,
 * the staging, the spawn and the recording of the start then share one hold of the runtime lock,
 * so two starts cannot both find the phase idle. The relay thread starts after the lock is
 * released, and if it cannot be created the recorded start is taken back.
 */
#include "src/private_runtime/workspace_start.h"

#include <unistd.h>

#include <thread>

#include "common/helper_protocol.h"
#include "config/build_settings.h"
#include "src/private_runtime/helper_process.h"
#include "src/private_runtime/helper_staging.h"
#include "src/private_runtime/runtime_queries.h"

namespace qx {

std::vector<std::string> workspace_arguments(const std::filesystem::path& root,
                                             const WorkspaceStart& start) {
  // A request wins over restore: with both set the mode is "registered".
  const char* mode = start.request ? "registered" : start.restore ? "restore" : "trial";
  return protocol::full_form_arguments(
      {root.string(), "stable", build::kSignerSha256,
       start.assisted ? std::string(protocol::kPickAssisted) : std::string(build::kFeedUrl), mode});
}

Status start_private_workspace(Application& app, const std::string& window,
                               const WorkspaceStart& start) {
  auto root = runtime_root_dir();
  if (!root) return std::move(root).take_error();
  return start_workspace(workspace_links(app, window), *root, start);
}

Status start_workspace(const WorkspaceLinks& links, const std::filesystem::path& root,
                       const WorkspaceStart& start) {
  const std::vector<std::string> args = workspace_arguments(root, start);
  WorkspaceRelay relay;
  relay.intent = start.intent;
  std::string request_line;
  if (start.request) {
    if (const auto it = start.request->find("workspace");
        it != start.request->end() && it->is_string()) {
      // Only a string id marks the relay as personal; a request without one is still sent to the
      // helper.
      relay.workspace_id = it->get<std::string>();
      relay.is_personal = true;
    }
    // Compact JSON, keys in alphabetical order, one line feed.
    request_line =
        start.request->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  HelperLaunch launch{args,
                      {{protocol::kDesktopVersionVariable, build::kVersion},
                       {protocol::kDesktopPidVariable, std::to_string(::getpid())}},
                      true};
  nlohmann::json checking = {{"stage", "Checking requirements"}};

  Runtime& runtime = *links.runtime;
  {
    auto guard = runtime.state.lock();
    if (!guard) return fail(kWorkspaceBusy);
    RuntimeState& s = **guard;
    if (s.app_closing) return fail(kDesktopClosing);
    if (s.phase == RuntimePhase::kStopping) return fail(kPreviousStopping);
    if (s.phase != RuntimePhase::kIdle) return fail(kWorkspaceActive);

    auto helper = install_runtime_helper(root);
    if (!helper) return std::move(helper).take_error();
    auto process = spawn_helper(*helper, launch);
    if (!process) return fail(kCannotStartManager);
    // A failed write returns before the state is touched, so only the new process has to be
    // cleaned up and the phase stays idle.
    if (start.request && !write_to_pipe(process->input.get(), request_line)) {
      kill_and_reap_helper(process->pid);
      return fail(kCannotOpenRegistered);
    }
    relay.helper_process = process->pid;
    relay.helper_output = std::move(process->output);
    relay.generation = links.session_generation();

    s.pending_url.reset();
    s.lease_deadline = 0;
    s.registered_workspace = relay.workspace_id;
    s.phase = RuntimePhase::kStarting;
    // An input left from an earlier helper is closed before the new one takes its place.
    if (s.helper_stdin) s.helper_stdin->close();
    s.helper_stdin = pipe_input(std::move(process->input));
    s.progress = std::move(checking);
  }

  // Copied out because relay is moved into the thread call, and the catch block still needs the
  // pid.
  const pid_t pid = relay.helper_process;
  try {
    std::thread(relay_workspace_output, std::move(relay), links).detach();
  } catch (...) {
    // Without a relay nobody would read or reap this helper: take the start back and reap it.
    {
      auto guard = runtime.state.lock_even_if_poisoned();
      if (guard->helper_stdin) {
        guard->helper_stdin->close();
        guard->helper_stdin.reset();
      }
      guard->registered_workspace.reset();
      guard->phase = RuntimePhase::kIdle;
    }
    // Done after the lock is released, so waiting for the helper's end does not hold up others who
    // need the state.
    kill_and_reap_helper(pid);
    return fail(kCannotStartManager);
  }
  return success();
}

}  // namespace qx
