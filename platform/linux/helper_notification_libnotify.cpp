// The helper's notification: a freedesktop notification through libnotify on the session bus.
#include <glib.h>
#include <libnotify/notify.h>

#include "platform/helper_ui.h"

namespace qx::platform {

bool show_desktop_notification(const std::string& title, const std::string& body,
                               std::chrono::milliseconds shown_for) {
  if (!notify_init(title.c_str())) return false;
  NotifyNotification* note =
      notify_notification_new(title.c_str(), body.c_str(), "dialog-information");
  notify_notification_set_timeout(note, 4000);
  notify_notification_set_urgency(note, NOTIFY_URGENCY_NORMAL);
  GError* error = nullptr;
  const bool shown = notify_notification_show(note, &error);
  g_clear_error(&error);
  if (shown) {
    // Like a balloon: it leaves when the helper's time is up, whatever the server does.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(
        static_cast<guint>(shown_for.count()),
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    notify_notification_close(note, nullptr);
  }
  g_object_unref(note);
  notify_uninit();
  return shown;
}

}  // namespace qx::platform
