// Ending the open session: lock, switch, personal sign-out and disconnect. The main thread
// closes the window to further work at once (hides it, moves the generation on, stops the
// workspace); a task then records the account's new state, clears the browser profile, tells
// the school of a sign-out, shows the target page and waits until the runtime is idle. A state
// that cannot be saved or a profile that cannot be cleared ends the program with exit code 2.
#pragma once

#include <string>

#include "common/result.h"
#include "src/application/application.h"
#include "src/desktop_session/session_state.h"

namespace qx {

inline constexpr char kSessionLogoutPath[] = "/api/v1/auth/desktop/session/logout/";

// Main thread only (the navigation hook). `personal`: sign-out or disconnect, else lock or
// switch. `target`: the page window `window` shows at the end.
void end_online_session(Application& app, const std::string& window, bool personal,
                        std::string target);

// Marks the saved account signed out, withdraws its approval and lease, and removes its token
// file. Takes the store's lock; call it off the main thread.
Status sign_out_saved_account(Application& app, const AccountKey& key);

}  // namespace qx
