// The window's side of the route guard: which frame asked for an address that would start a
// route. WebKit asks the window about each navigation before it starts but does not say for
// which frame; the guard marks the address in the web process (route_guard_extension.cpp),
// lets the navigation go once the mark is in place, and runs the action only when the web
// process reports that the main frame's request took it. A web process without the guard
// (none could be written, or a navigation moved to a process of its own) still never runs
// an action for a sub-frame: the response, or the main frame's failed load, decides then.
//
// Main thread only. Owned by its window; held decisions still waiting when it goes are
// refused.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace qx::platform {

class RouteGuard {
 public:
  explicit RouteGuard(WebKitWebView* view);
  ~RouteGuard();
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

  // Holds `decision` (a navigation to `url`) until the web process has marked the address;
  // `action` runs once if the main frame turns out to be the one navigating.
  void hold(WebKitPolicyDecision* decision, const std::string& url, std::function<void()> action);

  // A response arrived for `url`: true when it was a marked address (the caller refuses it).
  bool take_response(const std::string& url, bool main_frame);
  // The main frame's load of `url` failed before any response.
  void main_frame_failed(const std::string& url);

 private:
  struct Pending {
    std::string url;
    std::function<void()> action;
    gint64 until;
  };

  static gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  void settle(const std::string& url, bool main_frame);
  void forget_stale();

  WebKitWebView* view_;
  GCancellable* cancellable_;
  std::vector<Pending> pending_;
};

}  // namespace qx::platform
