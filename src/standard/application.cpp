/*
 * Looks up start arguments and windows, and owns the windows added to it.
 */
#include "src/standard/application.h"

#include "platform/main_loop.h"

namespace qx {

bool Application::has_arg(std::string_view flag) const {
  for (const auto& arg : args_)
    if (arg == flag) return true;
  return false;
}

// The first window with the label wins; null means there is none.
platform::WebWindow* Application::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

// The reference is to the window itself, so it stays valid when the list grows.
platform::WebWindow& Application::add_window(std::unique_ptr<platform::WebWindow> window) {
  windows_.push_back(std::move(window));
  return *windows_.back();
}

void Application::exit(int code) { platform::request_exit(code); }

}  // namespace qx
