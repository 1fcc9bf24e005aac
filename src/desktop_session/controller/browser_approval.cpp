/*
 * Finds the API base for a sign-in and, once the browser has approved it, turns the approval into
 * the open account. The first step selects a school origin in the application, and the second
 * reads that selection back and refuses the approval if it no longer gives the same API base. In
 * between, the session's sign_in_account holds the saved account the sign-in is for, and the claim
 * takes it out. The claimed session is then either adopted itself or logged out in favour of the
 * saved account's own session.
 */
#include "src/desktop_session/controller/browser_approval.h"

#include "platform/main_loop.h"
#include "src/desktop_session/account_helpers.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/controller/adopt_session.h"
#include "src/desktop_session/controller/browser_claim.h"
#include "src/desktop_session/controller/school_address.h"
#include "src/desktop_session/controller/school_request.h"
#include "src/desktop_session/school_origin.h"

namespace qx {
namespace {

constexpr char kMainWindow[] = "main";
constexpr char kDesktopClosed[] = "Desktop closed.";
constexpr char kDifferentAccount[] =
    "The browser approved a different account. Choose the selected account.";
constexpr char kInvalidRestoredSession[] = "Invalid session.";
constexpr std::string_view kLogoutPath = "/api/v1/auth/desktop/session/logout/";

// The answer is dropped on purpose, so a logout that fails does not change the result of the
// sign-in. The strings are taken by value because the coroutine has to own them across the await.
asio::awaitable<void> log_out(std::string origin, std::string token) {
  (void)co_await school_request(std::move(origin), std::string(kLogoutPath), std::move(token),
                                nlohmann::json::object());
}

// Adopts the new session, or the saved account's own session when the school still knows it.
asio::awaitable<Status> match_and_adopt(Application& app, const BrowserApproval& approval,
                                        const ClaimedSession& claimed,
                                        const std::optional<AccountKey>& key) {
  const VerifiedReply fresh{approval.origin, claimed.token, claimed.reply, key};
  // Without a key the sign-in was not tied to a saved account, so whichever account the school
  // verified is adopted.
  if (!key) co_return adopt_verified_session(app, kMainWindow, fresh);
  auto saved = load_saved_account(app, *key);
  if (!saved) co_return adopt_verified_session(app, kMainWindow, fresh);
  // Compared before any adoption, so a mismatch leaves the open session and the browsing data as
  // they were. The claimed session is ended at the school, since nothing here will use it.
  if (!claimed_account_is(claimed.reply, saved->environment, saved->school, saved->account)) {
    co_await log_out(approval.origin, claimed.token);
    co_return fail(kDifferentAccount);
  }
  // A token saved for another origin is not sent to this one; the new session takes its place.
  if (saved->origin != approval.origin) co_return adopt_verified_session(app, kMainWindow, fresh);

  auto store = account_store_dir(app);
  if (!store) co_return std::move(store).take_error();
  auto token = read_saved_session(*store, *saved);
  if (!token) co_return adopt_verified_session(app, kMainWindow, fresh);
  auto restored = co_await school_request(approval.origin, std::string(kRestorePath), *token,
                                          nlohmann::json::object());
  // No answer at all ends the sign-in with an error, whereas an answer with a failure status means
  // the saved session is no longer accepted and the new one is adopted instead.
  if (!restored) co_return std::move(restored).take_error();
  if (!is_success_status(restored->status))
    co_return adopt_verified_session(app, kMainWindow, fresh);
  auto body = read_json_body(*restored);
  if (!body) co_return fail(kInvalidRestoredSession);
  if (auto adopted =
          adopt_verified_session(app, kMainWindow, {approval.origin, *token, *body, key});
      !adopted)
    co_return adopted;
  // The claimed session is given up only after the saved one has been adopted; a failed adoption
  // returns before this.
  co_await log_out(approval.origin, claimed.token);
  co_return success();
}

}  // namespace

asio::awaitable<Result<std::string>> resolve_sign_in_school(Application& app,
                                                            std::optional<std::string> school,
                                                            std::optional<std::string> account,
                                                            http::CancelFlag cancel) {
  // A saved account brings its own origin, so the typed school is not even classified. For an
  // origin O the result is O followed by /api/v1, the form claim_browser_approval later compares
  // with.
  if (account) {
    auto saved = load_saved_account(app, *account);
    if (!saved) co_return std::move(saved).take_error();
    if (auto selected = select_school_origin(app, saved->origin); !selected)
      co_return std::move(selected).take_error();
    co_return saved->origin + "/api/v1";
  }
  auto choice = classify_school_text(school);
  if (!choice) co_return std::move(choice).take_error();
  // The central and code choices are answered inside the switch. A portal host leaves it, because
  // its origin has to be looked up over the network first.
  switch (choice->kind) {
    case SchoolChoice::Kind::kCentral:
      co_return select_school(app, std::nullopt);
    case SchoolChoice::Kind::kCode:
      co_return select_school(app, choice->text);
    case SchoolChoice::Kind::kPortalHost:
      break;
  }
  auto origin =
      co_await find_school_origin(choice->text, school_client_settings(), std::move(cancel));
  if (!origin) co_return std::move(origin).take_error();
  if (auto selected = select_school_origin(app, *origin); !selected)
    co_return std::move(selected).take_error();
  co_return *origin + "/api/v1";
}

asio::awaitable<Status> claim_browser_approval(Application& app, std::string api_base,
                                               nlohmann::json data) {
  auto current = current_school_origin(app);
  if (!current) co_return std::move(current).take_error();
  // Checked before the claim, so a ticket is not sent to an origin that fails the check.
  auto approval = check_browser_approval(data, *current, api_base);
  if (!approval) co_return std::move(approval).take_error();
  auto claimed = co_await claim_browser_session(*approval);
  if (!claimed) co_return std::move(claimed).take_error();

  // The window is looked up on the main thread. The call can itself fail, so the test below covers
  // both no answer and no window.
  const auto window_open =
      platform::run_on_main([&app] { return app.window(kMainWindow) != nullptr; });
  if (!window_open || !*window_open) co_return fail(kDesktopClosed);
  std::optional<AccountKey> key;
  {
    auto guard = lock_account_controller(app.states().get<Session>().sign_in_account);
    if (!guard) co_return std::move(guard).take_error();
    // Taking the key out leaves the field empty, so a later sign-in cannot be matched against this
    // one's account. The block ends the lock before the await that follows.
    key = std::exchange(**guard, std::nullopt);
  }
  if (auto adopted = co_await match_and_adopt(app, *approval, *claimed, key); !adopted)
    co_return adopted;
  // Posted without waiting, so the window is looked up again when the main thread gets to it, as
  // it may have closed by then.
  platform::post_to_main([&app] {
    if (platform::WebWindow* main = app.window(kMainWindow)) main->present();
  });
  co_return success();
}

}  // namespace qx
