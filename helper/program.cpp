/*
 * Turns a command line into an exit code: dispatch sorts the arguments by form and hands them to
 * the desktop tools, the legacy verbs or workspace_mode. A workspace run first settles what needs
 * no setup (arguments, folder picker, request line), then starts the keeper, the watchers and the
 * output, and creates and locks its root last. A run refused before that point therefore leaves no
 * root behind. Refusals go through failed, and run_program turns an escaping exception into the
 * same kind of error line.
 */
#include "helper/program.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#include "common/helper_protocol.h"
#include "helper/component_modes.h"
#include "helper/desktop_tools.h"
#include "helper/desktop_watch.h"
#include "helper/legacy/legacy_inspect.h"
#include "helper/process_keeper.h"
#include "helper/runtime_paths.h"
#include "helper/updates/update_manager.h"
#include "helper/workspace/database_cluster.h"

namespace qx::helper {
namespace {

namespace protocol = qx::protocol;

constexpr char kInvalidConfiguration[] = "Invalid runtime configuration.";
constexpr char kUnknownChannel[] = "Unknown component channel.";
constexpr char kUnknownMode[] = "Unrecognised workspace request.";
constexpr char kUnexpectedFailure[] = "The runtime helper stopped after an internal failure.";

// Relies on classify for the argument count: notify reads args[1] and the settings read args[2],
// so a shorter list must have been sorted out as invalid before.
int desktop_tools(const std::vector<std::string>& args, ProgramServices& services) {
  if (args[0] == "notify") return run_notify(args[1], services);
  return run_desktop_settings(args[1], args[2], services);
}

// args holds root, channel, pin, source and mode, in that order. The checks run root, channel,
// mode, and the first fault found is the one reported.
int workspace_mode(const std::vector<std::string>& args, ProgramServices& services) {
  auto root = FilePath(args[0]);
  if (!root) return failed(services, root.error());
  const std::string& channel = args[1];
  const std::string& mode = args[4];
  if (!protocol::is_channel(channel)) return failed(services, kUnknownChannel);
  // Update modes leave here, ahead of the request line and the workspace lock. What follows the
  // prefix goes to RunUpdates unjudged.
  if (mode.starts_with(protocol::kUpdateModePrefix)) {
    const std::string operation = mode.substr(protocol::kUpdateModePrefix.size());
    // Applying a runtime over a retained trial opens that school with the candidate runtime:
    // its database server and backend end with the helper like a workspace run's.
    if (operation == "apply" || operation == "center")
      if (auto owned = own_children(services.allow_namespace); !owned)
        return failed(services, owned.error());
    return RunUpdates(*root, args[3], channel, args[2], operation, services);
  }
  if (!protocol::is_workspace_mode(mode)) return failed(services, kUnknownMode);
  // A workspace's database server is started through a shell command that holds the root.
  if (mode == "trial" || mode == "registered" || mode == "restore")
    if (auto usable = check_database_path(*root); !usable) return failed(services, usable.error());
  // The picker comes before anything is set up: cancelling it leaves no trace but its line.
  // It ends with the desktop that asked for it, like the rest of the run.
  bool desktop_watched = false;
  // A copy, because the picker may replace it below.
  std::string source = args[3];
  if (source == protocol::kPickAssisted) {
    if (!services.folder_dialog) return failed(services, kNotInThisBuild);
    end_with_desktop();
    desktop_watched = true;
    auto chosen = services.folder_dialog({kBundleFolderDescription});
    if (!chosen) return failed(services, chosen.error());
    // An empty answer is a cancel, not a failure: it gives a progress line and its own exit code,
    // without an error line.
    if (!*chosen) {
      (void)services.output->progress("Preparation cancelled");
      return protocol::kExitCancelled;
    }
    source = std::move(**chosen);
  }

  // The request line and the stop watcher share one reader, so input it may have taken in beyond
  // the line is not lost to the watcher.
  auto input = std::make_shared<LineReader>(services.input_fd);
  std::optional<protocol::RegisteredRequest> request;
  if (mode == "registered") {
    if (auto permitted = services.offline_data_policy(); !permitted)
      return failed(services, permitted.error());
    // Characters take at most four bytes; the reader judges the character count.
    auto line = input->read_line(protocol::kMaxRequestCharacters * 4 + 1);
    // An unread line reaches the parser as nullopt, so the parser words that fault too. The view
    // borrows from line, which outlives the call.
    auto parsed = protocol::read_registered_request(line ? std::optional<std::string_view>(*line)
                                                         : std::nullopt);
    if (!parsed) return failed(services, parsed.error());
    request = std::move(*parsed);
  }

  // The keeper has to start while the process has a single thread, so this stands ahead of the
  // stop watcher.
  if (auto owned = own_children(services.allow_namespace); !owned)
    return failed(services, owned.error());
  // A clean run starts neither watcher here. After a picker the desktop is already watched, and
  // the flag prevents a second call.
  if (mode != "clean") {
    start_stop_watcher(input, services.stop);
    if (!desktop_watched) end_with_desktop();
  }
  // Also proves the output: if this line cannot be written, an error line could not be either, so
  // the run ends with the bare exit code before the root is created.
  if (auto written = services.output->progress("Checking requirements"); !written)
    return protocol::kExitFailed;
  if (auto folder = PrivateFolder(*root); !folder) return failed(services, folder.error());
  // The lock file lies inside the root, so the folder comes first. The lease stays in this local
  // until the component mode has returned.
  auto lease = WorkspaceLease(*root);
  if (!lease) return failed(services, lease.error());
  return run_component_mode(*root, channel, args[2], source, mode, request, services);
}

int legacy_review(ProgramServices& services) {
  auto review = Inspect(services.legacy_machine);
  if (!review) return failed(services, review.error());
  // No error line is tried here, since it is the output itself that failed.
  if (!services.output->emit_value(protocol::to_json(*review))) return protocol::kExitFailed;
  return protocol::kExitCompleted;
}

int legacy_tools(ProgramServices& services) {
  if (!services.save_dialog) return failed(services, kNotInThisBuild);
  // The save dialog goes when the desktop that asked for it does.
  end_with_desktop();
  auto saved = SaveKit(services.save_dialog);
  if (!saved) return failed(services, saved.error());
  if (!services.output->emit_value(nlohmann::ordered_json(*saved))) return protocol::kExitFailed;
  return protocol::kExitCompleted;
}

// kInvalid leaves the switch instead of returning, so a value without a case gets the same
// refusal.
int dispatch(const std::vector<std::string>& args, ProgramServices& services) {
  switch (protocol::classify(args)) {
    case protocol::Form::kNotify:
    case protocol::Form::kDesktopSettings:
      return desktop_tools(args, services);
    case protocol::Form::kLegacyTools:
      return legacy_tools(services);
    case protocol::Form::kLegacyReview:
      return legacy_review(services);
    case protocol::Form::kFull:
      return workspace_mode(args, services);
    case protocol::Form::kInvalid:
      break;
  }
  return failed(services, kInvalidConfiguration);
}

// The sentence for a failure that left its step by an exception.
std::string unexpected_failure_text() {
  // Throws the exception now being handled once more to sort it by type. Call it from inside a
  // catch block: with no exception in flight, the bare throw ends the program.
  try {
    throw;
  } catch (const std::system_error& e) {
    return e.code().message() + ".";
  } catch (const std::bad_alloc&) {
    // bad_alloc carries no error code, so the system's text for ENOMEM is used.
    return std::strerror(ENOMEM) + std::string(".");
  } catch (...) {
    return kUnexpectedFailure;
  }
}

}  // namespace

// The result of emit is dropped: with a broken output the exit code is all that is left to tell.
int failed(ProgramServices& services, const std::string& detail) {
  (void)services.output->emit(protocol::ErrorLine{detail});
  return protocol::kExitFailed;
}

int run_program(const std::vector<std::string>& args, ProgramServices& services) {
  try {
    return dispatch(args, services);
  } catch (...) {
    return failed(services, unexpected_failure_text());
  }
}

}  // namespace qx::helper
