/*
 * Finds flags and windows by linear search, and queues start-up work until the first finished load
 * of window `main` runs it in order.
 */
#include "src/application/application.h"

#include <utility>

#include "platform/main_loop.h"

namespace qx {

bool Application::has_arg(std::string_view flag) const {
  for (const auto& arg : args_)
    if (arg == flag) return true;
  return false;
}

platform::WebWindow* Application::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

platform::WebWindow& Application::add_window(std::unique_ptr<platform::WebWindow> window) {
  // The vector holds pointers, so a window reference returned earlier stays valid when the vector
  // grows.
  windows_.push_back(std::move(window));
  return *windows_.back();
}

void Application::exit(int code) {
  platform::request_exit(code);
}

void Application::after_first_main_load(std::function<void()> work) {
  if (main_loaded_)
    work();
  else
    after_main_load_.push_back(std::move(work));
}

void Application::main_load_done() {
  if (main_loaded_) return;
  // Must be set before the loop: work queued after the exchange would never run, since later calls
  // return early.
  main_loaded_ = true;
  // Work that puts off more work has it run at once.
  for (auto& work : std::exchange(after_main_load_, {})) work();
}

}  // namespace qx
