// The Updates window's logic against a recording view: what each result, failure and
// cancellation shows, which actions are offered, and when the window closes.
#include "helper/updates/update_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace qx::helper {
namespace {

using namespace std::chrono_literals;
using platform::UpdateAction;

// The map in RecordingView creates these on first access, so a button the window never touched
// reads as hidden, disabled and without a label.
struct Button {
  bool visible = false;
  bool enabled = false;
  std::string label;
};

// Setters keep only the last value, so a test reads what the user would see now, while asked and
// confirmed keep every question in order. The window holds a reference to the view, so a test
// resets it by assigning a fresh RecordingView in place. Doing that before open() keeps what the
// constructor writes.
class RecordingView : public platform::UpdateWindowView {
 public:
  void set_installed_version(const std::string& t) override { installed = t; }
  void set_status_title(const std::string& t) override { title = t; }
  void set_status(const std::string& t) override { status = t; }
  void set_details(const std::string& t) override { details = t; }
  void hide_progress() override {
    bar.reset();
    bar_shown = false;
  }
  // An empty value leaves bar as empty as hide_progress() does, so bar_shown is what tells a bar
  // without a percentage from no bar.
  void show_progress(std::optional<int> p) override {
    bar = p;
    bar_shown = true;
  }
  void set_action(UpdateAction a, bool v, bool e) override {
    buttons[a].visible = v;
    buttons[a].enabled = e;
  }
  void set_action_label(UpdateAction a, const std::string& t) override { buttons[a].label = t; }
  void set_maintenance(bool e) override { maintenance = e; }
  void set_preferences(bool c, bool d, bool n) override { prefs = {c, d, n}; }
  void set_preferences_unreadable() override { prefs_unreadable = true; }
  bool confirm(const std::string& caption, const std::string&) override {
    confirmed.push_back(caption);
    // What the window's thread runs while the question is open.
    if (while_asking) while_asking();
    // The answer is read after the hook has run, so the caller gets its reply only once whatever
    // happened during the question has already changed the window.
    return answer;
  }
  std::optional<std::string> ask_passphrase(const platform::PassphraseRequest& r) override {
    asked.push_back(r.caption);
    if (while_asking) while_asking();
    // As the toolkit's dialog, which goes with its window or when ended: no answer then.
    if (closed || ended) return std::nullopt;
    return phrase;
  }
  // Only marks the question. ask_passphrase() looks at the mark after its hook returns, and a
  // question asked later in the same view would go unanswered too, until the view is replaced.
  void end_passphrase() override { ended = true; }
  void close() override { closed = true; }

  std::vector<std::string> asked;
  bool ended = false;
  std::optional<std::string> phrase = "harbour lantern 1987 spruce";
  std::string installed, title, status, details;
  std::optional<int> bar;
  bool bar_shown = false;
  std::map<UpdateAction, Button> buttons;
  bool maintenance = false;
  std::tuple<bool, bool, bool> prefs;
  bool prefs_unreadable = false;
  std::vector<std::string> confirmed;
  bool answer = true;
  std::function<void()> while_asking;
  bool closed = false;
};

// Posted work waits in a queue that the test runs as the window's thread would.
class UpdateWindowLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    // Holds the worker thread until answer() supplies a result, which keeps the window busy for as
    // long as a test needs. The mode and the stop signal are stored under one lock before the
    // wait, so once started() has seen the mode, stop_ belongs to that operation.
    services_.operate = [this](const std::string& mode, std::shared_ptr<StopSignal> stop) {
      std::unique_lock lock(mutex_);
      modes_.push_back(mode);
      stop_ = stop;
      // The predicate lets an answer given before the worker gets here count, as the notification
      // alone would be lost. Waiting releases mutex_, which answer() and started() need.
      answered_.wait(lock, [this] { return result_.has_value(); });
      Result<std::string> result = std::move(*result_);
      // Emptied so that the next operation waits for an answer of its own instead of taking this
      // one again.
      result_.reset();
      return result;
    };
    // The services capture the fixture, not its values, so changing staged_, save_fails_ or
    // reopen_fails_ later affects a window that is already open.
    services_.staged_desktop = [this] { return staged_; };
    services_.details = [] { return std::string("details"); };
    services_.save_preferences = [this](bool c, bool d, bool n) -> Status {
      saved_.emplace_back(c, d, n);
      if (save_fails_) return fail("disk full");
      return success();
    };
    services_.reopen = [this]() -> Status {
      // Counted before the failure is decided, so failed attempts are included.
      ++reopened_;
      if (reopen_fails_) return fail("no program");
      return success();
    };
    services_.signal_cancel = [this] { ++signalled_; };
    services_.report = [this](const std::string& r, bool n) { reports_.emplace_back(r, n); };
  }
  std::unique_ptr<UpdateWindow> open(std::optional<UpdateOptions> preferences = UpdateOptions{
                                         true, true, true}) {
    return std::make_unique<UpdateWindow>(
        view_,
        [this](std::function<void()> work) {
          // The window may post from its worker thread while the test thread empties the queue, so
          // both sides take mutex_.
          std::lock_guard lock(mutex_);
          posted_.push_back(std::move(work));
          return true;
        },
        services_, "2.1.8", preferences);
  }
  // Answers the running operation and runs the posted work.
  void answer(Result<std::string> result) {
    {
      std::lock_guard lock(mutex_);
      result_.emplace(std::move(result));
    }
    // The lock is already released here, so the woken worker can take mutex_ at once.
    answered_.notify_all();
    // Polls for up to 2.5 seconds (500 times 5 ms), because the result is posted by the worker
    // some time after it wakes.
    for (int i = 0; i < 500; ++i) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        work.swap(posted_);
      }
      // Run without the lock: mutex_ is not recursive, so work that posts again would otherwise
      // deadlock.
      for (auto& w : work) w();
      // The first batch found ends the wait, whatever it contains. Work posted earlier, such as
      // progress, has to go through run_posted() first, or it would be taken for the result.
      if (!work.empty()) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the operation never reported";
  }
  // Waits until the worker has started operation number `n`.
  void started(std::size_t n) {
    // Waits up to 2 seconds. The count runs over modes_, so it continues across windows of one
    // test until the test clears modes_.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (modes_.size() >= n) return;
      }
      std::this_thread::sleep_for(2ms);
    }
    FAIL() << "operation " << n << " never started";
  }
  // Takes what is queued now and does not wait, which suits work the test thread has just posted
  // itself.
  void run_posted() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(posted_);
    }
    for (auto& w : work) w();
  }

  RecordingView view_;
  UpdateWindowServices services_;
  // Empty means that no answer is pending. Filled by answer(), taken by operate, both under
  // mutex_.
  std::optional<Result<std::string>> result_;
  std::condition_variable answered_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::string> modes_;
  // The signal of the latest operation, null until the first has started. Tests call started()
  // before they look at it.
  std::shared_ptr<StopSignal> stop_;
  bool staged_ = false, save_fails_ = false, reopen_fails_ = false;
  int reopened_ = 0, signalled_ = 0;
  std::vector<std::tuple<bool, bool, bool>> saved_;
  std::vector<std::pair<std::string, bool>> reports_;
};

TEST_F(UpdateWindowLogic, ResultsShowTheirTitleAndStatusAndOfferWhatFollows) {
  struct Case {
    std::string result;
    bool staged;
    std::string title, status;
    bool download, install;
  };
  // The text before the middle dot becomes the title and the rest the status: "Updates available"
  // and "Desktop 2.2.0, portal 3.1". Without a dot the status is empty. The staged desktop release
  // is the exception, with a title and status of its own wording, and it is the one case that
  // offers the installation.
  const Case cases[] = {
      {"Updates available \u00B7 Desktop 2.2.0, portal 3.1", false, "Updates available",
       "Desktop 2.2.0, portal 3.1", true, false},
      {"You are up to date", false, "You are up to date", "", false, false},
      {"Verified update ready \u00B7 Restart Desktop to install the application.", true,
       "Update ready", "The verified update is ready to install.", false, true},
      {"Verified runtime update ready \u00B7 Close and reopen Desktop to finish updating your "
       "school workspace.",
       false, "Verified runtime update ready",
       "Close and reopen Desktop to finish updating your school workspace.", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    view_ = RecordingView{};
    reports_.clear();
    auto window = open();
    window->Shown();
    EXPECT_EQ(view_.title, "Checking for updates");
    EXPECT_TRUE(view_.bar_shown);
    EXPECT_TRUE(view_.buttons[UpdateAction::kCancel].visible);
    EXPECT_FALSE(view_.buttons[UpdateAction::kCheck].enabled);
    EXPECT_FALSE(view_.maintenance);
    // Changed while the check is running, so the buttons must reflect the state at the end of it.
    // The last case opens with the previous case's true still set and must finish without an
    // install button.
    staged_ = c.staged;
    answer(c.result);
    EXPECT_EQ(view_.title, c.title);
    EXPECT_EQ(view_.status, c.status);
    EXPECT_FALSE(view_.bar_shown);
    EXPECT_EQ(view_.buttons[UpdateAction::kDownload].visible, c.download);
    EXPECT_EQ(view_.buttons[UpdateAction::kInstall].visible, c.install);
    EXPECT_TRUE(view_.buttons[UpdateAction::kCheck].enabled);
    EXPECT_FALSE(view_.buttons[UpdateAction::kCancel].visible);
    // The desktop receives the whole sentence, not the split title and status. The true is the
    // notify preference that open() passes by default.
    EXPECT_EQ(reports_, (std::vector<std::pair<std::string, bool>>{{c.result, true}}));
    EXPECT_FALSE(view_.closed);
  }
}

TEST_F(UpdateWindowLogic, FailuresAndCancellationsOfADownload) {
  auto window = open();
  window->Shown();
  answer(std::string("Updates available \u00B7 Desktop 2.2.0"));
  window->Action(UpdateAction::kDownload);
  EXPECT_EQ(view_.title, "Preparing download");
  answer(fail("Download interrupted."));
  EXPECT_EQ(view_.title, "Update unavailable");
  EXPECT_EQ(view_.status, "Download interrupted.");
  EXPECT_EQ(view_.buttons[UpdateAction::kDownload].label, "Resume download");
  EXPECT_TRUE(view_.buttons[UpdateAction::kDownload].visible);

  window->Action(UpdateAction::kDownload);
  // The third operation, after the check and the first download. Without the wait, stop_ could
  // still be the signal of the failed download.
  started(3);
  // 1048576 bytes are 1.0 MB and 5242880 are 5.0 MB, counted in units of 1024 × 1024, so the bar
  // stands at 1 / 5 = 20 percent.
  window->ReportProgress("Downloading required components", "Desktop", 1048576, 5242880);
  run_posted();
  EXPECT_EQ(view_.status, "Desktop  1.0 / 5.0 MB");
  EXPECT_EQ(view_.bar, 20);
  window->Action(UpdateAction::kCancel);
  // Cancelling does two things: it calls the signal_cancel service and sets the stop signal handed
  // to the operation.
  EXPECT_EQ(signalled_, 1);
  ASSERT_TRUE(stop_->cancelled());
  // The operation still has to return by itself. The kCancelled text is what turns the failure
  // into a pause instead of "Update unavailable".
  answer(fail(kCancelled));
  EXPECT_EQ(view_.title, "Download paused");
  EXPECT_EQ(view_.status, "Choose Download update to resume.");
  EXPECT_EQ(modes_, (std::vector<std::string>{"check", "download", "download"}));
}

TEST_F(UpdateWindowLogic, ClosingOrLosingTheDesktopDuringAnOperationCancelsItFirst) {
  auto window = open();
  window->Shown();
  started(1);
  EXPECT_FALSE(window->CloseRequested());  // refused, and the check is cancelled
  ASSERT_TRUE(stop_->cancelled());
  answer(fail(kCancelled));
  // A cancelled check ends under the same title as a cancelled download.
  EXPECT_EQ(view_.title, "Download paused");
  EXPECT_FALSE(view_.closed);
  EXPECT_TRUE(window->CloseRequested());  // idle now: the window closes
  window->Action(UpdateAction::kCheck);
  EXPECT_EQ(modes_.size(), 1u);  // nothing starts in a window that is closing

  window = open();
  window->Action(UpdateAction::kCheck);
  // The second entry in modes_, which still holds the first window's check.
  started(2);
  window->ParentClosed();
  EXPECT_TRUE(stop_->cancelled());
  EXPECT_FALSE(view_.closed);
  answer(fail(kCancelled));
  EXPECT_TRUE(view_.closed);  // as soon as it has stopped

  // The previous window set closed on this shared view, so it is reset before the idle case is
  // judged.
  view_ = RecordingView{};
  auto idle = open();
  idle->ParentClosed();
  EXPECT_TRUE(view_.closed);
}

TEST_F(UpdateWindowLogic, InstallingAsksFirstAndAfterTheRestartOnlyReopenRemains) {
  // Set before opening, since the install button is expected without any check having run.
  staged_ = true;
  auto window = open();
  EXPECT_TRUE(view_.buttons[UpdateAction::kInstall].visible);
  view_.answer = false;
  window->Action(UpdateAction::kInstall);
  EXPECT_EQ(view_.confirmed, std::vector<std::string>{"Restart and install"});
  EXPECT_TRUE(modes_.empty());  // Cancel leaves everything as it was
  EXPECT_TRUE(view_.maintenance);

  view_.answer = true;
  window->Action(UpdateAction::kApply);
  EXPECT_EQ(view_.confirmed.back(), "Activate signed runtime");
  EXPECT_EQ(view_.title, "Verifying the update");
  EXPECT_FALSE(view_.buttons[UpdateAction::kCancel].visible);  // an installation runs
  started(1);
  EXPECT_FALSE(window->CloseRequested());
  // Closing is refused as it is during a check, but an installation is not cancelled by the
  // attempt.
  EXPECT_FALSE(stop_->cancelled());
  int restarts = 0;
  // Called from another thread, as the worker would do it. The join comes before the second call,
  // so the count is read without a race, and that second call must not write the request again.
  std::thread([&] { window->RequestRestart([&] { ++restarts; }); }).join();
  window->RequestRestart([&] { ++restarts; });
  EXPECT_EQ(restarts, 1);
  window->ParentClosed();  // expected now: the window stays
  EXPECT_FALSE(view_.closed);
  answer(fail("Desktop is still closing. Wait for it to finish, then retry."));
  // A failed installation has its own title, and since the restart was requested the window offers
  // reopening instead of another check or download.
  EXPECT_EQ(view_.title, "Installation paused");
  EXPECT_FALSE(view_.closed);
  EXPECT_TRUE(view_.buttons[UpdateAction::kReopen].visible);
  EXPECT_FALSE(view_.buttons[UpdateAction::kCheck].visible);
  EXPECT_FALSE(view_.buttons[UpdateAction::kDownload].visible);
  EXPECT_FALSE(view_.maintenance);

  reopen_fails_ = true;
  window->Action(UpdateAction::kReopen);
  EXPECT_EQ(view_.status, kCannotReopen);
  EXPECT_FALSE(view_.closed);
  reopen_fails_ = false;
  window->Action(UpdateAction::kReopen);
  EXPECT_TRUE(view_.closed);
  EXPECT_EQ(reopened_, 2);
}

TEST_F(UpdateWindowLogic, AConfirmationAnsweredAfterTheWindowWentStartsNothing) {
  // The desktop quits, or the user closes the window, while the question is open; the answer
  // that follows is OK.
  struct Case {
    const char* name;
    UpdateAction action;
    bool parent_closed;
  };
  const Case cases[] = {
      {"install, the desktop quits", UpdateAction::kInstall, true},
      {"apply, the desktop quits", UpdateAction::kApply, true},
      {"apply, the window is closed", UpdateAction::kApply, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_ = RecordingView{};
    staged_ = true;
    auto window = open();
    UpdateWindow* w = window.get();
    // Runs inside confirm(), so the window changes state in the middle of Action(). Action() has
    // to look at that state again after the answer, which is OK here.
    view_.while_asking = [&c, w] {
      if (c.parent_closed) {
        w->ParentClosed();
      } else {
        EXPECT_TRUE(w->CloseRequested());
      }
    };
    const std::string title = view_.title;
    window->Action(c.action);
    EXPECT_EQ(view_.confirmed.size(), 1u);
    // Losing the desktop makes the window close its view itself. CloseRequested() only gives
    // permission by returning true, so the view is not told to close.
    EXPECT_EQ(view_.closed, c.parent_closed);
    EXPECT_EQ(view_.title, title);  // nothing was shown after the question
    EXPECT_FALSE(view_.bar_shown);
    // Nothing more starts once the window is going.
    view_.while_asking = nullptr;
    window->Action(UpdateAction::kCheck);
    window->Action(c.action);
    // Gives a wrongly started worker time to record its mode, as its absence could otherwise just
    // mean that it was slow.
    std::this_thread::sleep_for(50ms);
    bool started_any = false;
    {
      std::lock_guard lock(mutex_);
      started_any = !modes_.empty();
    }
    EXPECT_FALSE(started_any) << "an operation started after the window went";
    if (started_any) answer(fail("ended by the test"));  // so that the worker ends
    window.reset();
    modes_.clear();
  }
}

TEST_F(UpdateWindowLogic, AMaintenancePassphraseGoesWithTheWindow) {
  // The passphrase is asked on the window's thread during an apply, after the restart request.
  struct Case {
    const char* name;
    bool closed_before;        // the desktop's end closed before the question
    bool closed_while_asking;  // ... or while it is open
    bool answered, window_closed;
  };
  // The order decides. A desktop end that closed before the question leaves it answerable, because
  // the restart made that expected; the same event during the question takes the window and the
  // question away.
  const Case cases[] = {
      {"the desktop's end closes while it is open", false, true, false, true},
      {"the desktop's end closed before it", true, false, true, false},
      {"the desktop stays", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_ = RecordingView{};
    auto window = open();
    UpdateWindow* w = window.get();
    window->Action(UpdateAction::kApply);
    started(1);
    window->RequestRestart([] {});
    if (c.closed_before) window->ParentClosed();
    EXPECT_FALSE(view_.closed);
    if (c.closed_while_asking) view_.while_asking = [w] { w->ParentClosed(); };
    auto phrase = window->AskPassphrase("Choose a recovery passphrase", true);
    EXPECT_EQ(view_.asked.size(), 1u);
    EXPECT_EQ(phrase.has_value(), c.answered);
    if (phrase) {
      EXPECT_EQ(phrase->view(), "harbour lantern 1987 spruce");
    }
    EXPECT_EQ(view_.closed, c.window_closed);
    // A later question in a window that has gone is not asked at all.
    view_.while_asking = nullptr;
    auto again = window->AskPassphrase("Choose a recovery passphrase", true);
    // One question if the window went during the first, two if it stayed and asked again.
    EXPECT_EQ(view_.asked.size(), c.window_closed ? 1u : 2u);
    EXPECT_EQ(again.has_value(), !c.window_closed);
    // The apply is still blocked in operate in every case, so it is answered before the window is
    // destroyed. Clearing modes_ afterwards lets started(1) count afresh for the next case.
    answer(fail("Maintenance deferred. School records were preserved."));
    window.reset();
    modes_.clear();
  }
}

TEST_F(UpdateWindowLogic, AQuestionNobodyWaitsForAnyMoreIsEnded) {
  // The maintenance stopped waiting for its passphrase (its time limit) and failed while the
  // question is still open: the question ends unanswered and the window shows the failure.
  auto window = open();
  window->Action(UpdateAction::kApply);
  started(1);
  window->RequestRestart([] {});
  // Finishes the apply from within the open question: answer() runs the posted result on this same
  // thread, the window ends the question, and ask_passphrase() then returns nothing.
  view_.while_asking = [this] {
    answer(fail("Maintenance deferred. School records were preserved."));
  };
  EXPECT_FALSE(window->AskPassphrase("Choose a recovery passphrase", true));
  EXPECT_TRUE(view_.ended);
  EXPECT_EQ(view_.title, "Installation paused");
  EXPECT_EQ(view_.status, "Maintenance deferred. School records were preserved.");
  EXPECT_FALSE(view_.closed);

  // An answered question is not ended afterwards.
  view_ = RecordingView{};
  // Without this, started(1) would be satisfied by the first apply. The fresh view has also
  // dropped the hook, so this question gets its phrase.
  modes_.clear();
  window = open();
  window->Action(UpdateAction::kApply);
  started(1);
  window->RequestRestart([] {});
  EXPECT_TRUE(window->AskPassphrase("Choose a recovery passphrase", true));
  answer(fail("Maintenance deferred. School records were preserved."));
  EXPECT_FALSE(view_.ended);
}

TEST_F(UpdateWindowLogic, UnreadablePreferencesAreShownSoAndNeverOverwritten) {
  // The boxes show what was read; unreadable preferences show no value, and a toggle that
  // reaches the window all the same writes nothing.
  struct Case {
    const char* name;
    std::optional<UpdateOptions> read;
    bool writes;
  };
  const Case cases[] = {
      {"read", UpdateOptions{false, true, false}, true},
      {"unreadable", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_ = RecordingView{};
    saved_.clear();
    auto window = open(c.read);
    EXPECT_EQ(view_.prefs_unreadable, !c.read);
    if (c.read) {
      EXPECT_EQ(view_.prefs, std::make_tuple(false, true, false));
    }
    window->Preferences(true, true, true);
    EXPECT_EQ(saved_.size(), c.writes ? 1u : 0u);
    // Ignoring the toggle is not reported as a failed save, because no save was attempted.
    EXPECT_NE(view_.status, kCannotSavePreferences);
  }
}

TEST_F(UpdateWindowLogic, ASuccessfulApplyClosesTheWindowAndPreferencesAreSaved) {
  auto window = open();
  EXPECT_EQ(view_.installed, "Installed version 2.1.8");
  EXPECT_EQ(view_.details, "details");
  EXPECT_EQ(view_.prefs, std::make_tuple(true, true, true));
  window->Preferences(true, false, true);
  EXPECT_EQ(saved_, (std::vector<std::tuple<bool, bool, bool>>{{true, false, true}}));
  save_fails_ = true;
  window->Preferences(false, false, true);
  EXPECT_EQ(view_.status, kCannotSavePreferences);

  window->Action(UpdateAction::kApply);
  answer(std::string(kRuntimeUpdateInstalled));
  EXPECT_TRUE(view_.closed);
  // No check ran in this test, so an entry here could only have come from the apply.
  EXPECT_TRUE(reports_.empty());  // nothing more is written for the desktop
}

}  // namespace
}  // namespace qx::helper
