/*
 * Decides under the `last_shown` lock whether a kind may be shown, then hands it to a detached
 * thread that stages the helper and waits for it. The caller never waits for the helper, and a
 * failure inside the thread leaves the kind throttled.
 */
#include "src/productivity/notifications.h"

#include <system_error>
#include <thread>

#include "common/helper_protocol.h"
#include "src/productivity/helper_runner.h"
#include "src/productivity/preferences.h"
#include "src/productivity/tools_state.h"

namespace qx {

void notify_desktop(Application& app, const std::string& kind) {
  if (!protocol::is_notification_kind(kind)) return;
  Tools* tools = app.states().try_get<Tools>();
  if (!tools) return;
  auto guard = tools->last_shown.lock();
  if (!guard) return;
  auto& last_shown = **guard;
  const auto now = tools->now();
  const auto last = last_shown.find(kind);
  // Whole elapsed seconds are compared: 1,799.9 floors to 1,799 and is held back, 1,800 passes.
  if (last != last_shown.end() &&
      std::chrono::floor<std::chrono::seconds>(now - last->second) < kNotificationInterval)
    return;
  // Checked before the time is recorded, so a request dropped by the preference does not start the
  // interval.
  if (!read_desktop_preferences().notifications) return;
  std::optional<Tools::Clock::time_point> before;
  if (last != last_shown.end()) before = last->second;
  last_shown[kind] = now;
  try {
    std::thread(run_notify_helper, kind).detach();
  } catch (const std::system_error&) {
    // Nothing was started: the kind is not held back for a notification nobody saw.
    if (before)
      last_shown[kind] = *before;
    else
      last_shown.erase(kind);
  }
}

void run_notify_helper(const std::string& kind) {
  try {
    auto helper = runtime_helper_command();
    if (!helper) return;
    run_helper_and_wait(*helper, {"notify", kind});
  } catch (...) {
    // A notification that cannot be shown is dropped.
  }
}

}  // namespace qx
