/*
 * Follows one helper from its first output line to its end. Each line is classified, applied to
 * the shared runtime state under its lock, and may choose an action that runs after the lock is
 * released. A closing status is held back until reading stops; then the helper is reaped, the
 * state returns to idle, and the page or the program's exit follows. The session generation taken
 * at the start decides whether this workspace may still affect the page.
 */
#include "src/private_runtime/workspace_relay.h"

#include "common/unix_time.h"
#include "common/utf8.h"
#include "config/app_config.h"
#include "src/private_runtime/helper_process.h"
#include "src/private_runtime/relay_lines.h"
#include "src/private_runtime/runtime_exit.h"

namespace qx {
namespace {

using Json = nlohmann::json;

constexpr char kCancelledStage[] = "Preparation cancelled";
constexpr char kStoppedStage[] = "Stopped";
constexpr char kAttentionStage[] = "Attention required";
constexpr std::int64_t kLeaseAheadLimit = 43200;
constexpr std::int64_t kSyncedAheadLimit = 5;

// What to do once the lock is released.
enum class After { kNothing, kForget, kLease, kNotice, kSetupReady, kNavigate };

class Relay {
 public:
  Relay(WorkspaceRelay relay, const WorkspaceLinks& links)
      : relay_(std::move(relay)), links_(links), runtime_(*links.runtime) {}

  // However reading stops, end() must follow: it reaps the helper and returns the phase to idle.
  void run() {
    try {
      read_lines();
    } catch (...) {
      // A failure while reading ends reading; the end is handled all the same.
    }
    end();
  }

 private:
  void read_lines() {
    OutputLines lines(relay_.helper_output.get());
    while (auto line = lines.next()) {
      // Bytes that are not UTF-8 end the reading for good, while a line that parse_helper_line
      // rejects is skipped and the next one is read.
      if (!is_utf8(*line)) return;
      auto value = parse_helper_line(*line);
      if (!value) continue;
      if (!handle(std::move(*value))) return;
    }
  }

  // False when reading must stop.
  bool handle(Json line) {
    // Everything that allocates is prepared before the lock is taken.
    const LineFacts facts = line_facts(line);
    const std::string script = relay_.is_personal ? progress_script(line) : std::string();
    std::optional<std::string> origin, address;
    if (facts.ready_form) {
      origin = facts.candidate->origin();
      address = facts.candidate->href;
      if (relay_.intent == OpenIntent::kSettings) {
        // Without a '#' the position is npos and substr keeps the whole address; "...?a=1#b"
        // becomes "...?a=1#desktop-settings".
        const auto hash = address->find('#');
        address = address->substr(0, hash) + "#desktop-settings";
      }
    }
    const std::uint64_t now = unix_now();

    After after = After::kNothing;
    std::int64_t lease = 0, synced = 0;
    {
      auto guard = runtime_.state.lock();
      if (!guard) return false;
      RuntimeState& s = **guard;
      // Caught here, inside the guard, so that no line can ever damage the lock.
      try {
        // Stale means that the session's generation moved on after this start, for example from 7
        // to 8.
        const bool stale = relay_.is_personal && links_.session_generation() != relay_.generation;
        // The order of the branches matters. A removal counts even from a stale workspace, a
        // cancellation is held even when helper_stdin is gone, and everything after that needs an
        // open helper_stdin.
        if (facts.removal) {
          after = After::kForget;
        } else if (stale) {
        } else if (facts.stage == kCancelledStage) {
          // Kept for end() to publish; a later closing line replaces it.
          terminal_ = std::move(line);
        } else if (!s.helper_stdin) {
        } else if (facts.lease && facts.synced && relay_.workspace_id) {
          lease = *facts.lease;
          synced = *facts.synced;
          const auto n = static_cast<std::int64_t>(now);
          // With a clock of 1000000, a lease up to 1043200 and a sync time from 1 to 1000005 are
          // plausible. Otherwise the deadline becomes 0, and the receipt is passed on either way.
          const bool plausible =
              lease <= n + kLeaseAheadLimit && synced >= 1 && synced <= n + kSyncedAheadLimit;
          s.lease_deadline = plausible ? static_cast<std::uint64_t>(lease) : 0;
          after = After::kLease;
        } else if (facts.notice) {
          after = After::kNotice;
        } else if (facts.stage == kStoppedStage || facts.stage == kAttentionStage) {
          terminal_ = std::move(line);
        } else {
          if (relay_.is_personal && !s.local_origin && !facts.candidate)
            links_.evaluate_script(script);
          s.progress = std::move(line);
          // Only the first ready address during the start is acted on; a later one merely replaces
          // the progress.
          if (origin && s.phase == RuntimePhase::kStarting) {
            s.phase = RuntimePhase::kReady;
            s.local_origin = std::move(origin);
            if (relay_.intent == OpenIntent::kSetup) {
              s.pending_url = std::move(address);
              after = After::kSetupReady;
            } else {
              after = After::kNavigate;
            }
          }
        }
      } catch (...) {
        // The line's action is dropped, but reading goes on.
        after = After::kNothing;
      }
    }

    switch (after) {
      case After::kForget:
        if (relay_.workspace_id) links_.forget_workspace(*relay_.workspace_id);
        break;
      case After::kLease:
        // The branch that chose kLease has checked workspace_id, so it can be dereferenced here.
        links_.record_workspace_lease(*relay_.workspace_id, relay_.generation, lease, synced);
        break;
      case After::kNotice:
        links_.notify_desktop(*facts.notice);
        break;
      case After::kSetupReady:
        links_.evaluate_script(kSetupReadyScript);
        break;
      case After::kNavigate:
        // With no window to show it, the workspace is stopped; reading continues so that its end
        // is still handled.
        if (!links_.navigate(*address)) stop_active_workspace(runtime_);
        break;
      default:
        break;
    }
    return true;
  }

  void end() {
    // Closed before the wait, so that a helper still writing gets a failed write instead of
    // blocking on a full pipe while this thread waits for it.
    relay_.helper_output.reset();
    const std::optional<int> code = wait_for_helper(relay_.helper_process);

    bool was_ready = false, cancelled = false, closing = false;
    std::optional<std::string> message;
    Json stopped = Json{{"stage", kStoppedStage}};
    Json failed = Json{{"stage", kAttentionStage}, {"detail", kRuntimeStoppedDetail}};
    {
      auto guard = runtime_.state.lock();
      if (!guard) {
        // The state is not trusted any more, but the quit path must still learn that this
        // helper has ended, whichever of the two comes first.
        auto damaged = runtime_.state.lock_even_if_poisoned();
        damaged->phase = RuntimePhase::kIdle;
        closing = damaged->app_closing;
      } else {
        RuntimeState& s = **guard;
        try {
          // Must be read before the reset on the next line; it later decides between an error
          // message and the return to the accounts.
          was_ready = s.local_origin.has_value();
          s.local_origin.reset();
          s.phase = RuntimePhase::kIdle;
          if (s.helper_stdin) {
            s.helper_stdin->close();
            s.helper_stdin.reset();
          }
          if (terminal_) {
            cancelled =
                terminal_->is_object() && terminal_->value("stage", Json()) == kCancelledStage;
            s.progress = std::move(*terminal_);
          }
          const bool attention =
              s.progress.is_object() && s.progress.value("stage", Json()) == kAttentionStage;
          // An "Attention required" status survives any exit code. Any other is replaced: codes 0
          // and 2 give "Stopped", the rest or no code the failed status, so a cancellation
          // followed by exit 1 ends as failed.
          if (!attention) {
            if (code && (*code == 0 || *code == 2))
              s.progress = std::move(stopped);
            else
              s.progress = std::move(failed);
          }
          if (relay_.is_personal && !was_ready) {
            // Taken after the final status is set: "Stopped" carries no detail and falls back to
            // kStoppedBeforeReady.
            const Json detail =
                s.progress.is_object() ? s.progress.value("detail", Json()) : Json();
            message = detail.is_string() ? detail.get<std::string>() : kStoppedBeforeReady;
          }
          s.pending_url.reset();
          s.registered_workspace.reset();
        } catch (...) {
          // Only an allocation can fail here; the helper's end is recorded all the same.
          s.phase = RuntimePhase::kIdle;
        }
        closing = s.app_closing;
      }
    }
    if (closing) {
      links_.exit(0);
      return;
    }
    if (runtime_.state.is_poisoned()) return;
    if (links_.session_generation() != relay_.generation) return;
    bool cleared = false;
    if (relay_.is_personal) {
      cleared = links_.undo_account_selection(relay_.generation);
      // A successful undo moves the generation by one itself, so 7 must now be 8. Any other value
      // means another transition came between, and the page is left alone.
      if (links_.session_generation() != relay_.generation + (cleared ? 1 : 0)) return;
    }
    if (relay_.is_personal && cancelled && !cleared)
      links_.evaluate_script(kSetupPausedScript);
    else if (message)
      links_.evaluate_script(workspace_error_script(*message));
    if (was_ready) {
      const auto current = links_.current_url ? links_.current_url() : std::nullopt;
      const auto shown = current ? parse_url(*current) : std::nullopt;
      // The window goes back to the accounts only if it still shows a workspace address, not when
      // it has moved elsewhere.
      if (shown && shown->host.starts_with("qx-") && shown->host.ends_with(".localhost"))
        links_.navigate(std::string(config::kWelcomeUrl) + "?accounts");
    }
  }

  WorkspaceRelay relay_;
  WorkspaceLinks links_;
  Runtime& runtime_;
  std::optional<Json> terminal_;
};

}  // namespace

void relay_workspace_output(WorkspaceRelay relay, const WorkspaceLinks& links) {
  try {
    Relay(std::move(relay), links).run();
  } catch (...) {
    // The thread's last word: nothing may escape it.
  }
  // Reached after an exception too, so a waiter is released in either case.
  if (links.relay_ended) links.relay_ended();
}

}  // namespace qx
