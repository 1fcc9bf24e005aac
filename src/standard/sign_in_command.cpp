/*
 * Runs one browser sign-in as a coroutine: it checks that no other account operation is under way,
 * resolves the school, records the account and hands over to run_browser_sign_in. The permit and
 * the running mark are locals, held across each wait and given up on every way out. A cancel
 * arrives through a shared flag, read between the steps.
 */
#include "src/standard/sign_in_command.h"

#include "src/application/welcome_guard.h"
#include "src/browser_auth/browser_auth_state.h"
#include "src/browser_auth/browser_sign_in.h"
#include "src/browser_auth/callback_listener.h"
#include "src/browser_auth/school_server.h"
#include "src/desktop_session/controller/browser_approval.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/runtime_queries.h"

namespace qx {
namespace {

constexpr char kOperationRunning[] = "Another account operation is in progress.";
constexpr char kLockFirst[] = "Lock the current workspace before signing in.";
constexpr char kAlreadySigningIn[] = "A browser sign-in is already in progress.";

// Marks the sign-in running for as long as it lives, and idle again on every way out.
class RunningSignIn {
 public:
  explicit RunningSignIn(BrowserAuth& auth) : auth_(auth) {}
  RunningSignIn(const RunningSignIn&) = delete;
  RunningSignIn& operator=(const RunningSignIn&) = delete;
  bool start() {
    // The exchange returns the old value, so of two callers only one sees false. The other keeps
    // started_ false, and its destructor leaves the running sign-in's state alone.
    if (auth_.in_progress.exchange(true)) return false;
    started_ = true;
    auth_.set_stage(SignInStage::kStarting);
    // Clears a cancel left from an earlier sign-in, which would otherwise end this one.
    auth_.cancel_requested->exchange(false);
    return true;
  }
  ~RunningSignIn() {
    if (!started_) return;
    // Idle is set before the mark is dropped; the other way round, it could overwrite the
    // kStarting of a new sign-in.
    auth_.set_stage(SignInStage::kIdle);
    auth_.in_progress.exchange(false);
  }

 private:
  BrowserAuth& auth_;
  bool started_ = false;
};

// The window and arguments are taken by value so that they live in the coroutine across its waits;
// app must outlive it.
asio::awaitable<Result<nlohmann::json>> sign_in(Application& app, std::string window,
                                                CommandArgs args) {
  if (auto guard = require_welcome_window(app, window); !guard)
    co_return std::move(guard).take_error();
  Session& session = app.states().get<Session>();
  auto permit = session.operation_permit.try_acquire();
  if (!permit) co_return fail(kOperationRunning);
  if (auto idle = ensure_runtime_idle(app.states().get<Runtime>()); !idle)
    co_return std::move(idle).take_error();
  if (session.locking.load()) co_return fail(kLockFirst);
  auto open = selected_account_key(session);
  if (!open) co_return std::move(open).take_error();
  if (*open) co_return fail(kLockFirst);

  // Marked running before the school is resolved, so that a cancel during a slow school
  // lookup is not forgotten: the lookup ends at once and the browser never opens.
  BrowserAuth& auth = app.states().get<BrowserAuth>();
  RunningSignIn running(auth);
  if (!running.start()) co_return fail(kAlreadySigningIn);

  const auto account = args.text("account");
  auto api_base =
      co_await resolve_sign_in_school(app, args.text("school"), account, auth.cancel_requested);
  // Tested before the lookup's own error, so a cancelled lookup reports the cancel whatever it
  // returned.
  if (auth.cancel_requested->load()) co_return fail(kSignInCancelled);
  if (!api_base) co_return std::move(api_base).take_error();
  {
    // The block ends the lock's life before the browser wait below.
    auto slot = lock_account_controller(session.sign_in_account);
    if (!slot) co_return std::move(slot).take_error();
    **slot = account;
  }
  // The window may have left the welcome page during the lookup, so the guard is asked again.
  if (auto guard = require_welcome_window(app, window); !guard)
    co_return std::move(guard).take_error();
  auto normalised = parse_school_server(*api_base);
  if (!normalised) co_return std::move(normalised).take_error();
  if (auth.cancel_requested->load()) co_return fail(kSignInCancelled);

  if (auto signed_in = co_await run_browser_sign_in(app, *normalised); !signed_in)
    co_return std::move(signed_in).take_error();
  co_return nlohmann::json(nullptr);
}

}  // namespace

asio::awaitable<Result<nlohmann::json>> standard_sign_in(Application& app, std::string window,
                                                         CommandArgs args) {
  try {
    co_return co_await sign_in(app, std::move(window), std::move(args));
  } catch (...) {
    // An exception from any step becomes an ordinary error, after unwinding has reset the running
    // mark.
    co_return fail(kSignInInterrupted);
  }
}

}  // namespace qx
