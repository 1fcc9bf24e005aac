/*
 * Turns the session that the web view still holds into a saved account. The origin file names the
 * school, the web view gives the cookies for it, the school confirms the session cookie, and its
 * reply goes to adopt_verified_session; a stage that cannot go on ends the run with false or a
 * sentence. The operation permit is taken before the account index is read and stays held across
 * both awaits. Cookies are read on the main thread, so that thread and the waiting task meet in
 * one mutex-guarded answer.
 */
#include "src/desktop_session/controller/restore_session.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "common/safe_files.h"
#include "common/utf8.h"
#include "platform/main_loop.h"
#include "src/application/command_line.h"
#include "src/application/welcome_guard.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/controller/adopt_session.h"
#include "src/desktop_session/controller/continue_account.h"
#include "src/desktop_session/controller/school_request.h"
#include "src/desktop_session/controller/session_token.h"
#include "src/desktop_session/profile/browser_profile.h"
#include "src/desktop_session/school_origin.h"
#include "src/desktop_session/session_state.h"
#include "src/desktop_session/user_data_files.h"

namespace qx {
namespace {

constexpr char kConnectionUnreadable[] = "Your saved connection could not be read.";
constexpr char kCannotVerify[] = "Cannot verify saved session.";
constexpr char kAdoptOnline[] = "Sign in online to adopt this account.";
constexpr char kVerifyExisting[] = "Sign in online to verify your existing account.";
constexpr char kInvalidAccountResponse[] = "Invalid account response.";
constexpr auto kCookieLimit = std::chrono::seconds(30);
constexpr auto kCookiePoll = std::chrono::milliseconds(20);
// The origin file holds one origin; anything much longer is not one.
constexpr std::size_t kMaxOriginFile = 4096;

// The origin file's text; empty when there is no origin to read: the file does not exist, or
// it is longer than any origin (it is read no further). Read by the data folder's link rule.
Result<std::optional<std::string>> read_origin_file(const std::filesystem::path& path) {
  // A missing file and one above 4096 bytes both give an empty optional, which restore answers
  // with false. Other read failures, and text that is not UTF-8, end the restore with a sentence.
  auto read = read_user_data_file(path, kMaxOriginFile);
  if (!files::ok(read)) {
    const files::FileError& error = files::error_of(read);
    if (error.kind == files::Failure::kNotFound || error.kind == files::Failure::kTooLarge)
      return std::optional<std::string>();
    return fail(kConnectionUnreadable);
  }
  std::string text = std::move(std::get<std::string>(read));
  if (!is_utf8(text)) return fail(kConnectionUnreadable);
  return std::optional<std::string>(std::move(text));
}

// The cookies window `window` would send to `url`, collected on the main thread. The task waits
// for the answer on timers, holding no task thread, and gives up after kCookieLimit or as soon
// as the desktop is quitting.
asio::awaitable<Result<std::vector<platform::CookieValue>>> window_cookies(Application& app,
                                                                           std::string window,
                                                                           std::string url) {
  using Cookies = std::optional<std::vector<platform::CookieValue>>;
  // Two nested optionals keep two states apart: the outer one is empty until an answer arrives,
  // the inner one is empty when the answer brings no cookie list, as when the window is gone.
  struct Answer {
    std::mutex mutex;
    std::optional<Cookies> value;  // set once, by the main thread
  };
  if (platform::exit_requested()) co_return fail(kCannotVerify);
  // Shared ownership lets a cookie callback that arrives after the deadline write into live
  // memory, although the coroutine frame is already gone.
  auto answer = std::make_shared<Answer>();
  const auto deliver = [answer](Cookies cookies) {
    std::lock_guard lock(answer->mutex);
    if (!answer->value) answer->value = std::move(cookies);
  };
  platform::post_to_main([&app, window, url, deliver] {
    platform::WebWindow* target = app.window(window);
    if (!target) return deliver(std::nullopt);
    target->read_cookies(url, deliver);
  });
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kCookieLimit;
  for (;;) {
    {
      // The lock has its own block so that it is released before the co_await below. Held across
      // the pause it would block deliver, and the coroutine might resume on a thread that does not
      // own the mutex.
      std::lock_guard lock(answer->mutex);
      if (answer->value) {
        if (!*answer->value) co_return fail(kCannotVerify);
        co_return std::move(**answer->value);
      }
    }
    // Tested after the answer, so cookies that arrived during the last pause are still used.
    if (platform::exit_requested() || std::chrono::steady_clock::now() >= deadline)
      co_return fail(kCannotVerify);
    pause.expires_after(kCookiePoll);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<nlohmann::json>> restore(Application& app, std::string window) {
  if (auto guard = require_welcome_window(app, window); !guard)
    co_return std::move(guard).take_error();
  if (app.has_arg(kUninstallOnlineProfile)) co_return nlohmann::json(false);
  auto file = online_session_file(app);
  if (!file) co_return std::move(file).take_error();
  auto text = read_origin_file(*file);
  if (!text) co_return std::move(text).take_error();
  if (!*text || !is_school_origin(**text)) co_return nlohmann::json(false);
  const std::string origin = **text;

  Session& session = app.states().get<Session>();
  // This does not queue: if another operation holds the permit, the user gets a sentence at once.
  // The permit is a local, so it lasts until the coroutine ends.
  auto permit = session.operation_permit.try_acquire();
  if (!permit) co_return fail(kOperationInProgress);
  auto store = account_store_dir(app);
  if (!store) co_return std::move(store).take_error();
  auto index = load_account_index(*store);
  if (!index) co_return std::move(index).take_error();
  // Revision 0 stands for an index that was never written. Reading it with the permit held keeps
  // another permit holder from changing the answer before the adoption.
  if (index->revision != 0 || session.locking.load()) co_return nlohmann::json(false);
  auto root = school_url(origin, "/");
  if (!root) co_return std::move(root).take_error();

  auto cookies = co_await window_cookies(app, window, root->href);
  if (!cookies) co_return std::move(cookies).take_error();
  std::optional<std::string> token;
  for (const auto& cookie : *cookies) {
    if (cookie.name == kSessionCookieName) {
      token = cookie.value;
      break;
    }
  }
  if (!token) co_return fail(kAdoptOnline);

  // The empty object leaves as {"account_descriptor":true}, because school_request adds that key
  // for a path ending in "/restore/".
  auto reply = co_await school_request(origin, kRestorePath, *token, nlohmann::json::object());
  if (!reply) co_return std::move(reply).take_error();
  if (!is_success_status(reply->status)) co_return fail(kVerifyExisting);
  auto body = read_json_body(*reply);
  if (!body) co_return fail(kInvalidAccountResponse);
  if (auto adopted =
          adopt_verified_session(app, window, VerifiedReply{origin, *token, *body, std::nullopt});
      !adopted)
    co_return std::move(adopted).take_error();
  co_return nlohmann::json(true);
}

}  // namespace

asio::awaitable<Result<nlohmann::json>> restore_online_session(Application& app, std::string window,
                                                               CommandArgs) {
  try {
    // Awaiting inside the try is what brings exceptions from restore to the catch; handing its
    // awaitable back unawaited would let them pass by.
    co_return co_await restore(app, std::move(window));
  } catch (...) {
    co_return fail(kCannotVerify);
  }
}

}  // namespace qx
