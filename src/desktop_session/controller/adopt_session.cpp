#include "src/desktop_session/controller/adopt_session.h"

#include <chrono>
#include <future>

#include "platform/main_loop.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/controller/school_request.h"
#include "src/desktop_session/controller/session_token.h"
#include "src/desktop_session/profile/browser_profile.h"
#include "src/desktop_session/school_origin.h"
#include "src/desktop_session/verified_account.h"
#include "src/private_runtime/runtime_queries.h"

namespace qx {
namespace {

constexpr char kInvalidSession[] = "Invalid desktop session.";
constexpr char kInvalidOrigin[] = "Invalid session origin.";
constexpr char kCookieNotRestored[] = "Cannot restore the verified school session.";
constexpr char kCannotOpenProfile[] = "Cannot open the browser profile.";
constexpr char kCannotOpen[] = "Cannot open your verified workspace.";
constexpr auto kCookieLimit = std::chrono::seconds(30);
// How often a wait for the main thread looks whether the application is ending.
constexpr auto kExitCheck = std::chrono::milliseconds(50);

// Stores the account under the store's lock; nothing is awaited while it is held.
Result<Account> record_account(Application& app, const VerifiedReply& verified) {
  auto lock = lock_account_storage(app.states().get<Session>());
  if (!lock) return std::move(lock).take_error();
  auto store = account_store_dir(app);
  if (!store) return std::move(store).take_error();
  auto root = runtime_root_dir();
  if (!root) return std::move(root).take_error();
  auto account =
      store_verified_account(*store, *root,
                             VerifiedSession{verified.origin, reply_payload(verified.reply),
                                             verified.expected_key, verified.token});
  if (!account) return account;
  if (auto cleared = clear_saved_connection(app); !cleared) return std::move(cleared).take_error();
  return account;
}

// Hands the cookie to the window's profile and waits until it reads back from there. The
// web view refusing it, or the main thread not answering in time, is one sentence; the
// request ending without any answer (dropped unanswered, or given up because the application
// is ending) is the other.
Status place_session_cookie(Application& app, const std::string& window,
                            const platform::SessionCookie& cookie) {
  if (platform::exit_requested()) return fail(kCannotOpenProfile);
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  platform::post_to_main([&app, window, cookie, answer = std::move(answer)]() mutable {
    platform::WebWindow* target = app.window(window);
    if (!target) return answer->set_value(false);
    // The promise now lives in the web view's callback alone: dropped uncalled, it breaks.
    target->set_session_cookie(cookie,
                               [answer = std::move(answer)](bool ok) { answer->set_value(ok); });
  });
  const auto deadline = std::chrono::steady_clock::now() + kCookieLimit;
  while (result.wait_for(kExitCheck) != std::future_status::ready) {
    if (platform::exit_requested()) return fail(kCannotOpenProfile);
    if (std::chrono::steady_clock::now() >= deadline) return fail(kCookieNotRestored);
  }
  try {
    if (!result.get()) return fail(kCookieNotRestored);
  } catch (const std::future_error&) {
    return fail(kCannotOpenProfile);
  }
  return success();
}

}  // namespace

Status place_school_session_cookie(Application& app, const std::string& window,
                                   const std::string& origin, const std::string& token) {
  auto root = school_url(origin, "/");
  if (!root) return std::move(root).take_error();
  if (root->host.empty()) return fail(kInvalidOrigin);
  const platform::SessionCookie cookie{
      .name = std::string(kSessionCookieName), .value = token, .host = root->host};
  return place_session_cookie(app, window, cookie);
}

Status adopt_verified_session(Application& app, const std::string& window,
                              const VerifiedReply& verified) {
  if (auto idle = ensure_runtime_idle(app.states().get<Runtime>()); !idle) return idle;
  if (!is_session_token(verified.token)) return fail(kInvalidSession);
  if (auto cleared = clear_browser_profile(app, window); !cleared) return cleared;

  auto account = record_account(app, verified);
  if (!account) return std::move(account).take_error();

  if (auto placed = place_school_session_cookie(app, window, verified.origin, verified.token);
      !placed)
    return placed;

  if (auto selected = select_school_origin(app, verified.origin); !selected) return selected;
  Session& session = app.states().get<Session>();
  {
    auto guard = lock_account_controller(session.selected_account);
    if (!guard) return std::move(guard).take_error();
    **guard = account_key(*account);
  }
  session.generation.fetch_add(1);
  session.online_verified.store(true);
  session.link_pending.store(true);

  auto link = school_url(verified.origin, "/desktop/link");
  if (!link) return std::move(link).take_error();
  auto navigated = platform::run_on_main([&app, &window, address = link->href] {
    platform::WebWindow* target = app.window(window);
    if (!target) return false;
    target->navigate(address);
    return true;
  });
  if (!navigated || !*navigated) return fail(kCannotOpen);
  return success();
}

}  // namespace qx
