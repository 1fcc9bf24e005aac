#include "platform/linux/route_guard_window.h"

#include <algorithm>

#include "platform/linux/route_guard_messages.h"

namespace qx::platform {

namespace guard = route_guard;

RouteGuard::RouteGuard(WebKitWebView* view) : view_(view), cancellable_(g_cancellable_new()) {
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_message), this);
}

RouteGuard::~RouteGuard() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
}

void RouteGuard::forget_stale() {
  const gint64 now = g_get_monotonic_time();
  std::erase_if(pending_, [now](const Pending& p) { return p.until < now; });
}

void RouteGuard::hold(WebKitPolicyDecision* decision, const std::string& url,
                      std::function<void()> action) {
  forget_stale();
  // One mark for each navigation, as the web process keeps them: a frame that asks for the
  // same address takes its own mark, never the main frame's.
  pending_.push_back({url, std::move(action), g_get_monotonic_time() + guard::kPendingLifetimeUs});
  g_object_ref(decision);
  webkit_web_view_send_message_to_page(
      view_, webkit_user_message_new(guard::kPendingMessage, g_variant_new("(s)", url.c_str())),
      cancellable_,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* decision = static_cast<WebKitPolicyDecision*>(data);
        GError* error = nullptr;
        WebKitUserMessage* reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // The window went while the web process was asked: nothing goes on.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          webkit_policy_decision_ignore(decision);
        } else {
          // Marked, or a web process without the guard: the request, its response or its
          // failure then tells which frame it was.
          webkit_policy_decision_use(decision);
        }
        g_clear_error(&error);
        if (reply) g_object_unref(reply);
        g_object_unref(decision);
      },
      decision);
}

void RouteGuard::settle(const std::string& url, bool main_frame) {
  const auto found = std::find_if(pending_.begin(), pending_.end(),
                                  [&](const Pending& p) { return p.url == url; });
  if (found == pending_.end()) return;
  auto action = std::move(found->action);
  pending_.erase(found);
  if (main_frame && action) action();
}

bool RouteGuard::take_response(const std::string& url, bool main_frame) {
  forget_stale();
  const bool marked =
      std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.url == url; });
  settle(url, main_frame);
  return marked;
}

void RouteGuard::main_frame_failed(const std::string& url) {
  forget_stale();
  settle(url, true);
}

gboolean RouteGuard::on_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  if (g_strcmp0(webkit_user_message_get_name(message), guard::kFrameMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) return TRUE;
  const char* url = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(parameters, "(&sb)", &url, &main_frame);
  auto* me = static_cast<RouteGuard*>(self);
  me->forget_stale();
  me->settle(url, main_frame);
  return TRUE;
}

}  // namespace qx::platform
