// The browser sign-in flow: the school's approval page opens in the system browser with a
// proof-key challenge, the one-time code comes back to a loopback listener, and the code is
// exchanged and claimed as a verified school session. Awaited on the task pool: no thread is
// held while the browser, the listener or the school is waited for.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "common/result.h"
#include "src/application/application.h"

namespace qx {

inline constexpr char kSignInInterrupted[] = "Browser sign-in was interrupted.";

// Runs inside standard_sign_in, which holds the operation permit and has marked the sign-in
// running; `api_base` is the normalised school address.
asio::awaitable<Status> run_browser_sign_in(Application& app, std::string api_base);

}  // namespace qx
