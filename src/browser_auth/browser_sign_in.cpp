#include "src/browser_auth/browser_sign_in.h"

#include <future>

#include "platform/async_runtime.h"
#include "src/browser_auth/browser_auth_state.h"
#include "src/browser_auth/callback_listener.h"
#include "src/browser_auth/code_exchange.h"
#include "src/browser_auth/sign_in_secrets.h"
#include "src/desktop_session/controller/browser_approval.h"
#include "src/standard/shell_commands.h"

namespace qx {
namespace {

constexpr char kCannotStart[] = "Could not start browser sign-in on this computer.";

// Waits for the browser's code on a blocking-pool thread; the listener closes with it.
Result<std::string> wait_for_code(LoopbackListener listener, const std::string& state,
                                  std::shared_ptr<std::atomic<bool>> cancel) {
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto result = done->get_future();
  platform::spawn_blocking(
      [done, fd = std::make_shared<UniqueFd>(std::move(listener.socket)), state, cancel] {
        done->set_value(receive_browser_callback(std::move(*fd), state, cancel));
      });
  // The listener ends on its own (code, cancel or its overall deadline); a task that never
  // answers is the only way to get here without a result.
  if (result.wait_for(std::chrono::minutes(10)) != std::future_status::ready)
    return fail(kSignInInterrupted);
  return result.get();
}

}  // namespace

Status run_browser_sign_in(Application& app, const std::string& api_base) {
  BrowserAuth& auth = app.states().get<BrowserAuth>();
  auto secrets = make_sign_in_secrets();
  if (!secrets) return std::move(secrets).take_error();
  auto listener = bind_loopback_listener();
  if (!listener) return std::move(listener).take_error();
  const std::string redirect = loopback_redirect_uri(listener->port);
  const std::string address =
      authorize_address(api_base, secrets->challenge, secrets->state, redirect);
  if (auto opened = open_in_default_browser(address); !opened) return opened;
  auth.set_stage(SignInStage::kWaiting);

  auto code = wait_for_code(std::move(*listener), secrets->state, auth.cancel_requested);
  if (!code) return std::move(code).take_error();
  if (auth.cancel_requested->load()) return fail(kSignInCancelled);

  auth.set_stage(SignInStage::kConnecting);
  auto data = exchange_browser_code(api_base, *code, redirect, secrets->verifier);
  if (!data) return std::move(data).take_error();
  // The last point at which a cancel takes effect.
  if (auth.cancel_requested->load()) return fail(kSignInCancelled);
  if (auto checked = check_exchange_data(*data); !checked) return checked;
  return claim_browser_approval(app, api_base, *data);
}

}  // namespace qx
