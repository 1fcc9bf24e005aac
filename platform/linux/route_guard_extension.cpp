// Loaded by WebKit into every web process of the desktop's web views. The window's process
// judges each navigation before it starts but is not told which frame it is for; this side
// sees the request each frame then sends. For an address the window marked as a reserved
// route, it reports whether the main frame or a sub-frame asked for it and sends the request
// to an address that fails at once, so a route never reaches the school's server and the
// page that asked stays where it is.
//
// Runs on the web process's main thread only. Built without sanitizers: the web process
// carries no sanitizer runtime.
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/route_guard_messages.h"

namespace {

using qx::platform::route_guard::kDeadAddress;
using qx::platform::route_guard::kFrameMessage;
using qx::platform::route_guard::kPendingLifetimeUs;
using qx::platform::route_guard::kPendingMessage;

struct Pending {
  std::string url;
  gint64 until;
};

using PendingList = std::vector<Pending>;

PendingList& pending_of(WebKitWebPage* page) {
  auto* list = static_cast<PendingList*>(g_object_get_data(G_OBJECT(page), "qx-route-pending"));
  if (!list) {
    list = new PendingList;
    g_object_set_data_full(G_OBJECT(page), "qx-route-pending", list,
                           [](gpointer p) { delete static_cast<PendingList*>(p); });
  }
  return *list;
}

void forget_stale(PendingList& list) {
  const gint64 now = g_get_monotonic_time();
  std::erase_if(list, [now](const Pending& p) { return p.until < now; });
}

bool same(const char* a, const char* b) {
  return a && b && std::strcmp(a, b) == 0;
}

// The page's address moves to the main frame's new address when that frame starts loading
// it, before its first request; after a redirect it is still the address that redirected.
// A sub-frame's request leaves it on the page the frame belongs to.
bool from_main_frame(WebKitWebPage* page, const char* url, WebKitURIResponse* redirect) {
  const char* page_url = webkit_web_page_get_uri(page);
  if (same(page_url, url)) return true;
  return redirect && same(page_url, webkit_uri_response_get_uri(redirect));
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                         WebKitURIResponse* redirect, gpointer) {
  const char* url = webkit_uri_request_get_uri(request);
  if (!url) return FALSE;
  PendingList& list = pending_of(page);
  forget_stale(list);
  const auto found =
      std::find_if(list.begin(), list.end(), [url](const Pending& p) { return p.url == url; });
  if (found == list.end()) return FALSE;
  list.erase(found);
  const bool main_frame = from_main_frame(page, url, redirect);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kFrameMessage, g_variant_new("(sb)", url, main_frame)), nullptr,
      nullptr, nullptr);
  // Cancelling the request outright would put a blank document in the frame's place; a load
  // that fails keeps the page that was there.
  webkit_uri_request_set_uri(request, kDeadAddress);
  return FALSE;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (!same(webkit_user_message_get_name(message), kPendingMessage)) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
    const char* url = nullptr;
    g_variant_get(parameters, "(&s)", &url);
    PendingList& list = pending_of(page);
    forget_stale(list);
    list.push_back({url, g_get_monotonic_time() + kPendingLifetimeUs});
  }
  // The answer tells the window the mark is in place before it lets the navigation go.
  webkit_user_message_send_reply(message, webkit_user_message_new(kPendingMessage, nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
