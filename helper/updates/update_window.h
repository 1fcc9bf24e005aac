// The Updates window's logic (operation "center"): it belongs to the desktop that opened it,
// checks at once, shows the result and the release details, downloads, repairs, activates a
// staged runtime, cancels downloads and keeps the three update preferences. The toolkit part
// is platform::run_update_window; the operations run on a worker thread, one at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "helper/program.h"
#include "helper/recovery/secret_text.h"
#include "helper/updates/update_engine.h"
#include "helper/updates/update_options.h"
#include "platform/update_window.h"

namespace qx::helper {

inline constexpr char kNoRuntimeUpdate[] =
    "No runtime update is ready. Check for updates and finish downloading the components.";
inline constexpr char kRuntimeUpdateInstalled[] = "Runtime update installed";
inline constexpr char kDesktopUpdated[] = "Desktop updated";
inline constexpr char kCannotSavePreferences[] = "Could not save update preferences.";
inline constexpr char kCannotReopen[] =
    "Desktop could not reopen. Open Quillmar School Desktop from the Start menu.";
inline constexpr char kNoDetailsYet[] =
    "Release notes and available updates appear here after a check.";

// What the window does to the world, replaceable by tests.
struct UpdateWindowServices {
  // Runs one operation ("check", "download", "repair", "install", "apply") on the worker
  // thread; its result sentence.
  std::function<Result<std::string>(const std::string& mode, std::shared_ptr<StopSignal> stop)>
      operate;
  // Whether a staged desktop release is ready, and the details text.
  std::function<bool()> staged_desktop;
  std::function<std::string()> details;
  std::function<Status(bool check, bool download, bool notify)> save_preferences;
  std::function<Status()> reopen;
  std::function<void()> signal_cancel;
  // Writes the result line for the desktop.
  std::function<void(const std::string& result, bool notify)> report;
};

class UpdateWindow {
 public:
  UpdateWindow(platform::UpdateWindowView& view, platform::PostToWindow post,
               UpdateWindowServices services, std::string installed_version,
               std::optional<UpdateOptions> preferences);
  ~UpdateWindow();

  // Window thread. Once the window has closed (or been allowed to close), nothing more starts;
  // a confirmation answered after that is ignored.
  void Shown() { Work("check"); }
  void Work(const std::string& mode);
  void Action(platform::UpdateAction action);
  // Saves the three boxes; ignored when the preferences could not be read at opening, so that
  // a file the window could not understand is never replaced by a guess.
  void Preferences(bool check, bool download, bool notify);
  bool CloseRequested();
  // The desktop's end of standard input closed. Once a restart was requested that is
  // expected and the window stays, except while a maintenance passphrase is asked: the
  // window goes then, and the question with it.
  void ParentClosed();
  // The recovery passphrase for a maintenance run, asked in a dialog that belongs to the
  // window; nothing after Cancel or once the window has gone.
  std::optional<SecretText> AskPassphrase(const std::string& caption, bool confirm);
  void ConfigureActions(bool staged, bool busy);
  // Any thread.
  void ReportProgress(const std::string& stage, const std::string& component, std::int64_t done,
                      std::int64_t total);
  // Set once, just before the restart request is written (worker thread).
  void RequestRestart(const std::function<void()>& write_request);
  bool restart_requested() const { return restart_requested_; }

 private:
  void finished(const std::string& mode, Result<std::string> result);
  // Closes the view; from then on no operation starts.
  void close();

  platform::UpdateWindowView& view_;
  platform::PostToWindow post_;
  UpdateWindowServices services_;
  std::shared_ptr<StopSignal> task_;
  std::thread worker_;
  std::atomic<bool> restart_requested_{false};
  bool parent_closed_ = false;
  bool closed_ = false;
  bool installing_ = false;
  bool asking_ = false;  // a passphrase question is open
  bool offer_available_ = false;
  bool staged_ = false;
  bool notify_ = true;
  bool check_pref_ = true;
  bool download_pref_ = true;
  bool preferences_read_ = true;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// The "center" operation: opens the window for the desktop named by QX_DESKTOP_PID and runs
// it until it closes; the exit code.
int RunUpdateWindow(const UpdateWindowRequest& request, ProgramServices& services);

}  // namespace qx::helper
