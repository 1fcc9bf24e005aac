/*
 * Reads the desktop preferences and runs the helper's settings dialog on a detached thread. The
 * flag Tools::dialog_open links the two halves: open_preferences_dialog sets it before starting
 * the thread, and run_desktop_settings_helper clears it once the helper call has ended or failed.
 */
#include "src/productivity/preferences.h"

#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "src/private_runtime/runtime_queries.h"
#include "src/productivity/helper_runner.h"
#include "src/productivity/tools_state.h"

namespace qx {

std::optional<std::filesystem::path> preferences_folder() {
  auto root = runtime_root_dir();
  if (!root) return std::nullopt;
  return *root / "Desktop";
}

Options read_desktop_preferences() {
  auto folder = preferences_folder();
  if (!folder) return Options{};
  return read_preferences_file(*folder).value_or(Options{});
}

void open_preferences_dialog(Application& app) {
  Tools* tools = app.states().try_get<Tools>();
  if (!tools) return;
  // The exchange sets the flag and returns its old value in one step, so of two simultaneous
  // requests only the one that saw false goes on.
  if (tools->dialog_open.exchange(true)) return;
  try {
    // The detached thread holds a reference, so the application must outlive it.
    std::thread(run_desktop_settings_helper, std::ref(app)).detach();
  } catch (const std::system_error&) {
    // No dialog runs: the next request may try again.
    tools->dialog_open.store(false);
  }
}

void run_desktop_settings_helper(Application& app) {
  try {
    auto helper = runtime_helper_command();
    auto folder = preferences_folder();
    if (helper && folder)
      run_helper_and_wait(*helper,
                          {"desktop-settings", folder->string(), std::to_string(::getpid())});
  } catch (...) {
    // The dialog could not be shown; the flag is cleared below all the same.
  }
  if (Tools* tools = app.states().try_get<Tools>()) tools->dialog_open.store(false);
}

}  // namespace qx
