/*
 * Drives the Updates window and the one background operation it may have running. An action starts
 * a worker thread, which runs the operation through a set of service callbacks and posts progress
 * and the result back, so the view is touched on the window thread. A shared alive flag makes
 * posted calls harmless once the window object is gone, and the presence of a task marks the
 * window as busy. Installing or activating first asks the desktop to exit; from that request on
 * the desktop receives no more output, and the window stays open after a failure so that the
 * desktop can be reopened.
 */
#include "helper/updates/update_window.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <iterator>

#include "common/safe_files.h"
#include "helper/distribution/versions.h"
#include "helper/recovery/coordinated_maintenance.h"
#include "helper/runtime_paths.h"
#include "helper/updates/cancel_channel.h"
#include "helper/updates/desktop_process.h"
#include "helper/updates/self_update.h"
#include "helper/updates/update_check.h"
#include "helper/updates/update_manager.h"
#include "helper/updates/update_options.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using platform::UpdateAction;

constexpr std::string_view kDot = "\u00B7";
// The details of the last check are a few lines; anything far larger is not ours.
constexpr std::size_t kDetailsLimit = 1 << 20;
// How long the worker waits for the maintenance passphrase before taking it as a cancel.
constexpr auto kPassphraseLimit = std::chrono::minutes(15);
// The longest a cancel or the time limit can go unnoticed while the worker waits for an answer.
constexpr auto kAnswerSlice = std::chrono::milliseconds(200);

// The recovery passphrase of a maintenance run from the window's worker: the dialog runs on
// the window thread; the worker waits in slices and takes a cancelled operation, a window that
// is gone (its question dropped unasked or closed with it) or the time limit as a cancel (the
// dialog's late answer is then dropped).
RecoveryUi window_recovery_ui(const RecoveryUi& base, const platform::PostToWindow& post,
                              UpdateWindow* window, std::shared_ptr<StopSignal> stop) {
  RecoveryUi ui = base;
  ui.passphrase = [window, post, stop](const std::string& caption,
                                       bool confirm) -> Result<std::optional<SecretText>> {
    using Answer = std::optional<SecretText>;
    // The promise is shared with the posted question, so an answer that arrives after the worker
    // has given up still has a valid place to go.
    auto answer = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answered = answer->get_future();
    if (!post || !post([window, answer, caption, confirm] {
          answer->set_value(window->AskPassphrase(caption, confirm));
        }))
      return Answer();
    const auto deadline = std::chrono::steady_clock::now() + kPassphraseLimit;
    while (answered.wait_for(kAnswerSlice) != std::future_status::ready) {
      if (stop->cancelled() || std::chrono::steady_clock::now() >= deadline) return Answer();
    }
    try {
      return answered.get();
    } catch (const std::future_error&) {
      return Answer();  // the window went before the question ran
    }
  };
  return ui;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Work and the `operate` service tell operations apart by these words: "install" and "apply" have
// their own branches, and the others that reach it go to Check. Cancel and reopen are handled in
// Action before this is called.
std::string mode_of(UpdateAction action) {
  switch (action) {
    case UpdateAction::kInstall:
      return "install";
    case UpdateAction::kDownload:
      return "download";
    case UpdateAction::kCheck:
      return "check";
    case UpdateAction::kRepair:
      return "repair";
    case UpdateAction::kApply:
      return "apply";
    case UpdateAction::kCancel:
      return "cancel";
    case UpdateAction::kReopen:
      return "reopen";
  }
  return {};
}

// Uses units of 1048576 bytes with one decimal, so 1572864 becomes "1.5".
std::string megabytes(std::int64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace

// Calls the `details` and `staged_desktop` services before it returns, so these two must not
// depend on the caller's pointer to the new window, which is not set yet.
UpdateWindow::UpdateWindow(platform::UpdateWindowView& view, platform::PostToWindow post,
                           UpdateWindowServices services, std::string installed_version,
                           std::optional<UpdateOptions> preferences)
    : view_(view),
      post_(std::move(post)),
      services_(std::move(services)),
      preferences_read_(preferences.has_value()) {
  if (preferences) {
    notify_ = preferences->notify;
    check_pref_ = preferences->check;
    download_pref_ = preferences->download;
  }
  view_.set_installed_version("Installed version " + installed_version);
  view_.set_status_title("Checking for updates");
  view_.set_status("Looking for a signed update for this device.");
  view_.hide_progress();
  if (preferences_read_) {
    view_.set_preferences(check_pref_, download_pref_, notify_);
  } else {
    view_.set_preferences_unreadable();
  }
  view_.set_details(services_.details());
  staged_ = services_.staged_desktop();
  ConfigureActions(staged_, false);
}

// The alive flag falls first, so calls still queued on the window thread do nothing. The cancel
// comes before the join to let the worker stop early, and the join must finish before the members
// go, since the worker uses `this` and the services.
UpdateWindow::~UpdateWindow() {
  *alive_ = false;
  if (task_) task_->cancel();
  SetViewProgress(nullptr);
  if (worker_.joinable()) worker_.join();
}

// Derives every button from the current state, so it must be called again after any change to that
// state. With a staged release, an idle window and the desktop running, install is offered and
// download is not. After a restart request only reopen remains, and only once the desktop has gone
// and nothing is running.
void UpdateWindow::ConfigureActions(bool staged, bool busy) {
  const bool restart = restart_requested_;
  view_.set_action(UpdateAction::kInstall, staged && !parent_closed_, !busy);
  view_.set_action(UpdateAction::kDownload, offer_available_ && !staged && !restart, !busy);
  view_.set_action(UpdateAction::kCheck, !restart, !busy);
  view_.set_action(UpdateAction::kReopen, parent_closed_ && restart && !busy, true);
  view_.set_action(UpdateAction::kCancel, busy && !installing_ && !restart, true);
  view_.set_maintenance(!busy && !restart);
}

// The flag is set before the view closes, so code still waiting behind an open question finds it
// set and starts nothing.
void UpdateWindow::close() {
  closed_ = true;
  view_.close();
}

void UpdateWindow::Work(const std::string& mode) {
  // A set task means an operation is running, which limits the window to one at a time.
  if (task_ || closed_) return;
  const bool applying = mode == "apply";
  installing_ = mode == "install" || applying;
  if (installing_ && !restart_requested_) {
    const bool ok =
        applying
            ? view_.confirm("Activate signed runtime",
                            "Save any open work. Desktop will close the workspace safely. If your "
                            "trial needs a database upgrade, choose a separate recovery backup "
                            "passphrase when prompted. Keep it somewhere safe. Desktop verifies "
                            "the backup before migrating and reopens after activation.")
            : view_.confirm("Restart and install",
                            "Save any open work before continuing. Desktop will close, install "
                            "the update and reopen.");
    // The window may have gone while the question was open (the desktop quit, the user
    // closed it): whatever the answer, nothing starts then.
    if (!ok || closed_) {
      installing_ = false;
      return;
    }
  }
  task_ = std::make_shared<StopSignal>();
  view_.set_status_title(installing_          ? "Verifying the update"
                         : mode == "download" ? "Preparing download"
                                              : "Checking for updates");
  view_.set_status(installing_ ? "Checking the downloaded installer before closing Desktop."
                               : "Please wait.");
  view_.show_progress(std::nullopt);
  // An install keeps its button in place but disabled, while a check or download takes it away
  // until the result is known.
  ConfigureActions(installing_, true);
  SetViewProgress([this, alive = alive_](const std::string& stage, const std::string& component,
                                         std::int64_t done, std::int64_t total) {
    if (*alive) ReportProgress(stage, component, done, total);
  });
  // The previous worker has already posted its result, as that is what cleared the task, so this
  // wait is short. Without it, assigning over a joinable thread would terminate the process.
  if (worker_.joinable()) worker_.join();
  // The worker owns copies of the task and the alive flag, so both stay valid after the window
  // resets or drops its own.
  worker_ = std::thread([this, mode, task = task_, alive = alive_] {
    Result<std::string> result = services_.operate(mode, task);
    (void)post_([this, mode, alive, result = std::move(result)]() mutable {
      if (*alive) finished(mode, std::move(result));
    });
  });
}

// Runs on the window thread as the end of every operation and turns the result into title, status
// and buttons. The task must still be set on entry, because the cancelled case asks it whether a
// cancel was really requested.
void UpdateWindow::finished(const std::string& mode, Result<std::string> result) {
  // The operation stopped waiting for its passphrase (its time limit, a cancel): the question
  // would answer nobody, so it goes.
  if (asking_) view_.end_passphrase();
  bool complete = false;
  // Starts out true for an install, so a failed one leaves the staged release on offer for another
  // try.
  bool staged = installing_;
  if (result) {
    complete = installing_;
    const std::string& text = *result;
    if (!installing_) {
      view_.set_details(services_.details());
      staged = services_.staged_desktop();
      // Depends on the opening words of the sentence Check returns; if that wording changes, the
      // download button no longer appears.
      offer_available_ = text.starts_with("Updates available");
      services_.report(text, notify_);
    }
    // The text is split at the dots: "A · B · C" gives the title "A" and the status "B", and the
    // rest is left out here. Without a dot the whole text is the title and the status is empty.
    const auto first = text.find(kDot);
    if (staged && !complete) {
      view_.set_status_title("Update ready");
      view_.set_status("The verified update is ready to install.");
    } else {
      view_.set_status_title(trimmed(std::string_view(text).substr(0, first)));
      if (first == std::string::npos) {
        view_.set_status("");
      } else {
        // Skips the separator by its size, because the dot takes more than one byte in UTF-8.
        const auto start = first + kDot.size();
        const auto second = text.find(kDot, start);
        view_.set_status(trimmed(std::string_view(text).substr(
            start, second == std::string::npos ? std::string::npos : second - start)));
      }
    }
  } else if (result.error() == kCancelled && task_->cancelled()) {
    // Brings the download button back after a cancel, even if no check had found an offer in this
    // window.
    offer_available_ = true;
    view_.set_status_title("Download paused");
    view_.set_status("Choose Download update to resume.");
  } else {
    if (mode == "download") {
      offer_available_ = true;
      view_.set_action_label(UpdateAction::kDownload, "Resume download");
    }
    view_.set_status_title(installing_ ? "Installation paused" : "Update unavailable");
    view_.set_status(result.error());
  }
  SetViewProgress(nullptr);
  // From here on, progress records still queued from the finished operation are dropped, as
  // ReportProgress requires a task.
  task_.reset();
  view_.hide_progress();
  installing_ = false;
  staged_ = staged;
  ConfigureActions(staged, false);
  // Closes after a successful install, or when the desktop went away during an operation that had
  // not asked it to. A failed install after the restart request stays open, so the user can read
  // the error and reopen the desktop.
  if (complete || (parent_closed_ && !restart_requested_)) close();
}

void UpdateWindow::Action(UpdateAction action) {
  if (action == UpdateAction::kReopen) {
    if (services_.reopen()) {
      close();
    } else {
      view_.set_status(kCannotReopen);
    }
    return;
  }
  if (action == UpdateAction::kCancel) {
    if (task_) task_->cancel();
    // Sent even when this window has no task, so that it also reaches an update run in another
    // helper process that listens on the cancel channel.
    services_.signal_cancel();
    return;
  }
  Work(mode_of(action));
}

void UpdateWindow::Preferences(bool check, bool download, bool notify) {
  // Preferences that could not be read are never overwritten with the values shown in the window.
  if (!preferences_read_) return;
  check_pref_ = check;
  download_pref_ = download;
  notify_ = notify;
  if (!services_.save_preferences(check, download, notify))
    view_.set_status(kCannotSavePreferences);
}

// With nothing running the window may close at once. During a check or download the request only
// cancels the operation and the window stays; during an install it changes nothing.
bool UpdateWindow::CloseRequested() {
  if (!task_) {
    closed_ = true;  // the toolkit closes the window now
    return true;
  }
  if (!installing_) task_->cancel();
  return false;
}

void UpdateWindow::ParentClosed() {
  parent_closed_ = true;
  if (asking_) {
    // The question is destroyed with the window; the maintenance that asked takes that as a
    // cancel and accepts nothing.
    close();
    return;
  }
  // Without a restart request an idle window closes and a check or download is cancelled. An
  // install that has not yet asked for the exit runs on, and `finished` closes the window when it
  // ends.
  if (!restart_requested_) {
    if (!task_) {
      close();
    } else if (!installing_) {
      task_->cancel();  // the window closes when the operation has stopped
    }
  } else if (!task_) {
    // The install button stays hidden although the release counts as staged, because the desktop
    // has closed; what remains is reopen.
    ConfigureActions(true, false);
  }
}

std::optional<SecretText> UpdateWindow::AskPassphrase(const std::string& caption, bool confirm) {
  if (closed_) return std::nullopt;
  asking_ = true;
  // Other window events are handled while this question is open, which is why `finished` and
  // ParentClosed look at `asking_`, and why `closed_` is tested again afterwards.
  std::optional<std::string> phrase = view_.ask_passphrase({caption, confirm});
  asking_ = false;
  if (!phrase) return std::nullopt;
  SecretText secret(std::move(*phrase));
  if (closed_) return std::nullopt;  // answered as the window went: nobody asked any more
  return secret;
}

// Called on the worker thread, so it touches no view itself and posts copies of its arguments to
// the window thread.
void UpdateWindow::ReportProgress(const std::string& stage, const std::string& component,
                                  std::int64_t done, std::int64_t total) {
  (void)post_([this, alive = alive_, stage, component, done, total] {
    if (!*alive || !task_) return;
    view_.set_status_title(stage);
    if (total > 0) {
      view_.set_status(component + "  " + megabytes(done) + " / " + megabytes(total) + " MB");
      // Rounds down and stops at 100: 1572864 of 2097152 bytes shows 75 and "1.5 / 2.0 MB". A
      // total of zero or less never reaches this division.
      view_.show_progress(static_cast<int>(std::min<std::int64_t>(100, done * 100 / total)));
    } else {
      view_.set_status(installing_ ? kReopensAfterInstaller : component);
      view_.show_progress(std::nullopt);
    }
  });
}

void UpdateWindow::RequestRestart(const std::function<void()>& write_request) {
  // The flag is raised before the request is written, so if the desktop exits at once,
  // ParentClosed already sees an expected exit. A retry after a failed install finds it set and
  // writes no second request.
  if (restart_requested_.exchange(true)) return;
  write_request();
}

// ---- The "center" operation

int RunUpdateWindow(const UpdateWindowRequest& request, ProgramServices& services) {
  auto fail_with = [&services](const std::string& detail) {
    (void)services.output->emit(protocol::ErrorLine{detail});
    return protocol::kExitFailed;
  };
  // Opened before the window appears, and the same handle serves every later wait for the
  // desktop's exit.
  auto desktop = OpenDesktopProcess();
  if (!desktop) return fail_with(desktop.error());
  // Preferences that cannot be read are shown as such; the first check reports why.
  auto prefs = Options(request.preferences);
  std::optional<UpdateOptions> shown;
  if (prefs) shown = *prefs;

  // After the restart request nothing more reaches the desktop, which is going away.
  auto discard_output = std::make_shared<std::atomic<bool>>(false);
  UpdateWindow* window = nullptr;
  platform::PostToWindow post_to_window;  // set before the window is shown
  // Makes a new engine for each use, because the distribution is bound to the stop signal of one
  // operation.
  auto engine = [&request, &services, discard_output](
                    std::shared_ptr<StopSignal> stop) -> Result<std::unique_ptr<UpdateEngine>> {
    auto d = Distribution::create(request.root, request.source, request.channel, request.pin, stop);
    if (!d) return std::move(d).take_error();
    return std::make_unique<UpdateEngine>(
        std::move(*d),
        [&services, discard_output](const std::string& stage, const std::string& component,
                                    std::int64_t bytes, std::int64_t total,
                                    double speed) -> Status {
          ShowProgress(stage, component, bytes, total);
          // The window still gets its progress after the restart request. A failed write to the
          // desktop is ignored too, so losing the desktop does not end the operation.
          if (*discard_output) return success();
          (void)services.output->progress(stage, component, bytes, total, speed);
          return success();
        });
  };

  UpdateWindowServices window_services;
  window_services.operate = [&](const std::string& mode,
                                std::shared_ptr<StopSignal> stop) -> Result<std::string> {
    auto e = engine(stop);
    if (!e) return std::move(e).take_error();
    UpdateEngine& updates = **e;
    // Held until the operation returns, including the wait for the desktop to exit, so no other
    // update run can change the folder in between.
    auto lock = DownloadLease(request.root / "Updates" / request.channel);
    if (!lock) return std::move(lock).take_error();
    auto restart = [&] {
      window->RequestRestart([&] {
        (void)services.output->emit(protocol::RestartLine{});
        *discard_output = true;
      });
    };
    if (mode == "apply") {
      Distribution& d = updates.distribution();
      // These checks come before the desktop is asked to close, so a missing or unready runtime
      // costs the user no open session.
      if (!fs::exists(d.Active()) || !fs::exists(d.Staged())) return fail(kNoRuntimeUpdate);
      auto ready = updates.RuntimeReady(true);
      if (!ready) return std::move(ready).take_error();
      if (!*ready) return fail(kNoRuntimeUpdate);
      // If the desktop does not exit within the limit, activation is not started.
      if (auto closed = WaitForDesktopExit(*desktop, restart, kDesktopExitLimit); !closed)
        return std::move(closed).take_error();
      *discard_output = true;
      // A retained trial is opened with the candidate runtime first; its progress shows in
      // the window only, as the desktop is gone.
      HelperOutput window_only(ShowProgress);
      RecoveryUi ui = window_recovery_ui(services.recovery_ui, post_to_window, window, stop);
      updates.set_coordinate(CoordinatedMaintenance(request.root, window_only, *stop, ui));
      if (auto activated = updates.Activate(); !activated) return std::move(activated).take_error();
      // Reached only after a successful activation. If this fails, the error keeps the window open
      // with its reopen button.
      if (auto reopened = ReopenDesktop(); !reopened) return std::move(reopened).take_error();
      return std::string(kRuntimeUpdateInstalled);
    }
    if (mode == "install") {
      if (auto installed = updates.InstallAfterDesktopExit(*desktop, restart); !installed)
        return std::move(installed).take_error();
      return std::string(kDesktopUpdated);
    }
    // Read again for each operation, since the user may have changed the preferences in the window
    // since it opened.
    auto current = Options(request.preferences);
    if (!current) return std::move(current).take_error();
    return Check(updates, mode, *current, services.unmetered);
  };
  // Any failure on the way counts as nothing staged, so the window offers no install then.
  // Completeness includes the size and hash of the file.
  window_services.staged_desktop = [&]() {
    auto e = engine(std::make_shared<StopSignal>());
    if (!e) return false;
    auto staged = (*e)->ApprovedCandidate();
    if (!staged) return false;
    auto change = (*e)->Application(*staged);
    return change && (*e)->Complete(*change);
  };
  window_services.details = [&]() -> std::string {
    const fs::path file = request.root / "Updates" / request.channel / "last-check.txt";
    auto opened = OpenToRead(file, kDetailsLimit);
    if (!opened) return kNoDetailsYet;
    auto text = files::read_to_end(opened->fd.get(), kDetailsLimit);
    if (!files::ok(text)) return kNoDetailsYet;
    return std::move(std::get<std::string>(text));
  };
  window_services.save_preferences = [&](bool check, bool download, bool notify) {
    return WriteOptions(request.preferences, {check, download, notify});
  };
  window_services.reopen = [] { return ReopenDesktop(); };
  window_services.signal_cancel = [&] { (void)CancelChannel::Signal(request.root); };
  window_services.report = [&](const std::string& result, bool notify) {
    if (!*discard_output) (void)services.output->emit(protocol::UpdateResultLine{result, notify});
  };

  std::unique_ptr<UpdateWindow> owned;
  platform::UpdateWindowEvents events;
  // The handlers capture `owned` by reference because it is still empty here; the factory passed
  // to run_update_window fills it before events arrive.
  events.on_action = [&](platform::UpdateAction action) { owned->Action(action); };
  events.on_preferences = [&](bool c, bool d, bool n) { owned->Preferences(c, d, n); };
  events.on_close_request = [&] { return owned->CloseRequested(); };
  events.on_shown = [&] {
    owned->Shown();
    // The desktop's end of standard input closes only when it goes away.
    auto input = std::make_shared<LineReader>(services.input_fd);
    std::thread([input, post = post_to_window, w = owned.get()] {
      (void)input->read_line(4096);
      (void)post([w] { w->ParentClosed(); });
    }).detach();
  };
  const bool ran = platform::run_update_window(
      events, [&](platform::UpdateWindowView& view, platform::PostToWindow post) {
        post_to_window = post;
        owned = std::make_unique<UpdateWindow>(view, post, window_services, Current(), shown);
        window = owned.get();
      });
  // Destroys the window while the locals its worker refers to still exist; the destructor cancels
  // and joins that worker.
  owned.reset();
  if (!ran) return fail_with(kCannotOpenUpdates);
  return protocol::kExitCompleted;
}

}  // namespace qx::helper
