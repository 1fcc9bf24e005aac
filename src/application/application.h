// The application handle: state objects by type, the built-in configuration, the web host
// and the windows it built, and the exit request. Windows are touched on the main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "platform/web_window.h"
#include "src/application/state_registry.h"

namespace qx {

class Application {
 public:
  explicit Application(std::vector<std::string> args) : args_(std::move(args)) {}

  StateRegistry& states() { return states_; }
  const std::vector<std::string>& args() const { return args_; }
  bool has_arg(std::string_view flag) const;

  const config::AppContext& context() const { return context_; }
  void set_context(config::AppContext context) { context_ = std::move(context); }

  void set_web_host(std::unique_ptr<platform::WebHost> host) { web_host_ = std::move(host); }
  platform::WebHost& web_host() { return *web_host_; }

  platform::WebWindow* window(std::string_view label);
  platform::WebWindow& add_window(std::unique_ptr<platform::WebWindow> window);

  // Ends the event loop; the process exits with `code`. Any thread.
  void exit(int code);

  // Main thread. Work the welcome page does not need waits until window `main` has finished
  // its first load (or failed it): it runs then, once, in order; at once after that.
  void after_first_main_load(std::function<void()> work);
  // Window `main` finished a load; the first call runs the waiting work.
  void main_load_done();

  // Observes every finished page load of window `main` (tests and the start-up benchmark).
  std::function<void(const std::string& url)> main_load_observer;
  // Observes every reserved route the main window's pages ask for (tests, probe).
  std::function<void(const std::string& path, const std::string& origin)> route_observer;

 private:
  std::vector<std::string> args_;
  StateRegistry states_;
  config::AppContext context_;
  std::unique_ptr<platform::WebHost> web_host_;
  std::vector<std::unique_ptr<platform::WebWindow>> windows_;
  bool main_loaded_ = false;
  std::vector<std::function<void()>> after_main_load_;
};

}  // namespace qx
