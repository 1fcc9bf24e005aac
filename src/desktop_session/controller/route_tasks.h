// The small tasks of the reserved routes: showing the school's link page after a workspace went
// back online, continuing offline from a school page, and pausing a workspace still being
// prepared. Each runs on the task pool, drops its errors and, where it acts on the open account,
// waits for the operation permit (holding no thread) and does nothing when the session
// generation captured at the navigation has moved on.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "common/result.h"
#include "src/application/application.h"

namespace qx {

inline constexpr char kSetupCancelUnavailableScript[] =
    "window.dispatchEvent(new Event('desktop-setup-cancel-unavailable'))";
inline constexpr char kSchoolLinkPath[] = "/desktop/link";

// Navigates window `window` to the school origin's /desktop/link page.
asio::awaitable<void> show_school_link(Application& app, std::string window,
                                       std::string school_origin);

// With the permit held: continue_offline when the generation is still `generation` and no
// session is ending.
asio::awaitable<void> continue_offline_task(Application& app, std::uint64_t generation,
                                            std::string window);

// Shows the open account's running, ready registered workspace again; when it is not running
// (or not ready), ends the online session to the plain welcome page. Call it with the permit
// held, off the main thread.
Status continue_offline(Application& app, const std::string& window);

// With the permit held, and only when the generation is unchanged, the session verified and
// the window still on `origin`'s page of the open account: stops the account's registered
// workspace while it is being prepared, or tells the page it cannot
// (`desktop-setup-cancel-unavailable`).
asio::awaitable<void> pause_setup(Application& app, std::string window, std::string origin,
                                  std::uint64_t generation);

}  // namespace qx
