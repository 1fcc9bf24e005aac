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
constexpr std::string_view kRestorePath = "/api/v1/auth/desktop/session/restore/";

void log_out(const std::string& origin, const std::string& token) {
  (void)school_request(origin, kLogoutPath, token, nlohmann::json::object());
}

// Adopts the new session, or the saved account's own session when the school still knows it.
Status match_and_adopt(Application& app, const BrowserApproval& approval,
                       const ClaimedSession& claimed, const std::optional<AccountKey>& key) {
  const VerifiedReply fresh{approval.origin, claimed.token, claimed.reply, key};
  if (!key) return adopt_verified_session(app, kMainWindow, fresh);
  auto saved = load_saved_account(app, *key);
  if (!saved) return adopt_verified_session(app, kMainWindow, fresh);
  if (!claimed_account_is(claimed.reply, saved->environment, saved->school, saved->account)) {
    log_out(approval.origin, claimed.token);
    return fail(kDifferentAccount);
  }
  if (saved->origin != approval.origin) return adopt_verified_session(app, kMainWindow, fresh);

  auto store = account_store_dir(app);
  if (!store) return std::move(store).take_error();
  auto token = read_saved_session(*store, *saved);
  if (!token) return adopt_verified_session(app, kMainWindow, fresh);
  auto restored = school_request(approval.origin, kRestorePath, *token, nlohmann::json::object());
  if (!restored) return std::move(restored).take_error();
  if (!is_success_status(restored->status)) return adopt_verified_session(app, kMainWindow, fresh);
  auto body = read_json_body(*restored);
  if (!body) return fail(kInvalidRestoredSession);
  if (auto adopted =
          adopt_verified_session(app, kMainWindow, {approval.origin, *token, *body, key});
      !adopted)
    return adopted;
  log_out(approval.origin, claimed.token);
  return success();
}

}  // namespace

Result<std::string> resolve_sign_in_school(Application& app,
                                           const std::optional<std::string>& school,
                                           const std::optional<std::string>& account) {
  if (account) {
    auto saved = load_saved_account(app, *account);
    if (!saved) return std::move(saved).take_error();
    if (auto selected = select_school_origin(app, saved->origin); !selected)
      return std::move(selected).take_error();
    return saved->origin + "/api/v1";
  }
  auto choice = classify_school_text(school);
  if (!choice) return std::move(choice).take_error();
  switch (choice->kind) {
    case SchoolChoice::Kind::kCentral:
      return select_school(app, std::nullopt);
    case SchoolChoice::Kind::kCode:
      return select_school(app, choice->text);
    case SchoolChoice::Kind::kPortalHost:
      break;
  }
  auto origin = find_school_origin(choice->text);
  if (!origin) return std::move(origin).take_error();
  if (auto selected = select_school_origin(app, *origin); !selected)
    return std::move(selected).take_error();
  return *origin + "/api/v1";
}

Status claim_browser_approval(Application& app, const std::string& api_base,
                              const nlohmann::json& data) {
  auto current = current_school_origin(app);
  if (!current) return std::move(current).take_error();
  auto approval = check_browser_approval(data, *current, api_base);
  if (!approval) return std::move(approval).take_error();
  auto claimed = claim_browser_session(*approval);
  if (!claimed) return std::move(claimed).take_error();

  const auto window_open =
      platform::run_on_main([&app] { return app.window(kMainWindow) != nullptr; });
  if (!window_open || !*window_open) return fail(kDesktopClosed);
  std::optional<AccountKey> key;
  {
    auto guard = lock_account_controller(app.states().get<Session>().sign_in_account);
    if (!guard) return std::move(guard).take_error();
    key = std::exchange(**guard, std::nullopt);
  }
  if (auto adopted = match_and_adopt(app, *approval, *claimed, key); !adopted) return adopted;
  platform::post_to_main([&app] {
    if (platform::WebWindow* main = app.window(kMainWindow)) main->present();
  });
  return success();
}

}  // namespace qx
