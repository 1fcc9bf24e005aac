/*
 * Takes one browser sign-in from fresh secrets to a claimed session, ending at the first step that
 * fails. The challenge and state go out in the browser address, the listener checks the state that
 * comes back, and the verifier accompanies the code to the exchange. One shared cancel flag
 * reaches both waits.
 */
#include "src/browser_auth/browser_sign_in.h"

#include "src/application/default_browser.h"
#include "src/browser_auth/browser_auth_state.h"
#include "src/browser_auth/callback_listener.h"
#include "src/browser_auth/code_exchange.h"
#include "src/browser_auth/sign_in_secrets.h"
#include "src/desktop_session/controller/browser_approval.h"

namespace qx {

asio::awaitable<Status> run_browser_sign_in(Application& app, std::string api_base) {
  BrowserAuth& auth = app.states().get<BrowserAuth>();
  auto secrets = make_sign_in_secrets();
  if (!secrets) co_return std::move(secrets).take_error();
  // Bound before the browser opens, because the redirect address needs the port and an early
  // callback can then queue on the listening socket.
  auto listener = bind_loopback_listener();
  if (!listener) co_return std::move(listener).take_error();
  const std::string redirect = loopback_redirect_uri(listener->port);
  const std::string address =
      authorize_address(api_base, secrets->challenge, secrets->state, redirect);
  if (auto opened = open_in_default_browser(address); !opened) co_return opened;
  auth.set_stage(SignInStage::kWaiting);

  auto code = co_await receive_browser_callback(std::move(listener->socket), secrets->state,
                                                auth.cancel_requested);
  if (!code) co_return std::move(code).take_error();
  // Catches a cancel made after the code arrived, when the listener has stopped looking at the
  // flag.
  if (auth.cancel_requested->load()) co_return fail(kSignInCancelled);

  auth.set_stage(SignInStage::kConnecting);
  auto data = co_await exchange_browser_code(api_base, *code, redirect, secrets->verifier,
                                             exchange_client_settings(), auth.cancel_requested);
  // The last point at which a cancel takes effect; a cancel also cuts the exchange short.
  if (auth.cancel_requested->load()) co_return fail(kSignInCancelled);
  // Tested after the cancel flag, so an exchange cut short by a cancel reports kSignInCancelled
  // instead of its own error.
  if (!data) co_return std::move(data).take_error();
  if (auto checked = check_exchange_data(*data); !checked) co_return checked;
  co_return co_await claim_browser_approval(app, api_base, std::move(*data));
}

}  // namespace qx
