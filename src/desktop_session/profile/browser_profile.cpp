/*
 * Builds the paths of the saved connection files and wipes both those files and the web view's
 * browsing data. Clearing the browsing data crosses threads: the caller blocks on a future while
 * the main thread does the work and answers through a promise.
 */
#include "src/desktop_session/profile/browser_profile.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "common/user_dirs.h"
#include "platform/main_loop.h"

namespace qx {
namespace {

constexpr auto kClearingLimit = std::chrono::seconds(30);

// Deletes a file; a missing one counts as deleted.
bool remove_if_present(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

Result<std::filesystem::path> application_data_dir(const Application& app) {
  auto base = local_app_data();
  // An empty identifier is refused because joining it would name the shared base folder.
  if (!base || app.context().identifier.empty()) return fail(kProfileFolderMissing);
  return *base / app.context().identifier;
}

Result<std::filesystem::path> online_session_file(const Application& app) {
  auto folder = application_data_dir(app);
  if (!folder) return std::move(folder).take_error();
  return *folder / "online-session.origin";
}

Status clear_browser_profile(Application& app, const std::string& label) {
  if (platform::exit_requested()) return fail(kProfileUnreachable);
  // One answer at most: the first of the clearing's completion and a vanished window.
  auto answer = std::make_shared<std::promise<bool>>();
  // The flag lets one answer through; a second set_value on the same promise would throw.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto send = [answer, answered](bool ok) {
    if (!answered->exchange(true)) answer->set_value(ok);
  };
  auto result = answer->get_future();
  // The closure holds its own references to the promise and flag, so a completion arriving after
  // the time limit still finds them alive.
  platform::post_to_main([&app, label, send] {
    platform::WebWindow* window = app.window(label);
    if (!window) {
      send(false);
      return;
    }
    window->clear_browsing_data(send);
  });
  // get() runs only once the future is ready, so it cannot extend the wait.
  if (result.wait_for(kClearingLimit) != std::future_status::ready || !result.get())
    return fail(kProfileNotCleared);
  return success();
}

Status clear_saved_connection(const Application& app) {
  auto origin = online_session_file(app);
  if (!origin) return std::move(origin).take_error();
  auto personal = *origin;
  personal.replace_extension("personal");
  // The origin file goes last: if this removal fails, it is still there.
  if (!remove_if_present(personal))
    return fail("Windows could not lock the saved offline connection.");
  if (!remove_if_present(*origin)) return fail("Windows could not clear the saved connection.");
  return success();
}

}  // namespace qx
