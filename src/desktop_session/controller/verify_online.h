// verify_online: the running registered workspace asks whether its account may go back
// online. The school must confirm the saved session and still approve this very account and
// workspace for offline use; then the session cookie goes into the web view, the session
// counts as verified and the page receives `desktop-cloud-verified`. Every failure is silent:
// the page simply gets no event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/application/application.h"

namespace qx {

inline constexpr char kCloudVerifiedScript[] =
    "window.dispatchEvent(new Event('desktop-cloud-verified'))";

// True when `value` is an array holding a string equal byte for byte to `text`.
bool array_contains_str(const nlohmann::json* value, std::string_view text);

// What the staleness test looks at, captured when the task took the operation permit.
struct VerifyContext {
  Application& app;
  std::string window;
  std::uint64_t generation;
  std::string workspace;
};
// The session has not moved on, and the window still shows the running registered workspace
// whose offline-access lease has not run out.
bool task_still_current(const VerifyContext& context);

asio::awaitable<void> verify_online(Application& app, std::string window);

}  // namespace qx
