// The desktop settings dialog of the runtime helper, in GTK.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/helper_ui.h"

namespace qx::platform {
namespace {

constexpr char kSettingsTitle[] = "Quillmar School Desktop settings";
constexpr char kReaderUnavailable[] = "Reader status unavailable. Reconnect and check again.";

// Lives on the stack of run_settings_dialog; the signal handlers and the owner watch hold a plain
// pointer to it, so none of them may run once that function returns. The options are borrowed from
// the caller.
struct Dialog {
  const SettingsDialog* options = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* tray = nullptr;
  GtkWidget* notifications = nullptr;
  GtkWidget* readers = nullptr;
  GtkWidget* status = nullptr;
  GMainLoop* loop = nullptr;
  // Source id of the watch on the owner's pidfd; 0 means there is no watch to remove.
  guint owner_watch = 0;
  // Cleared when the window goes; a reader check that ends later touches nothing.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// halign places the widget in its column, while xalign places the text inside the widget, which
// matters once a label is wider than its text or wraps.
GtkWidget* label(const char* text) {
  GtkWidget* widget = gtk_label_new(text);
  gtk_widget_set_halign(widget, GTK_ALIGN_START);
  gtk_label_set_xalign(GTK_LABEL(widget), 0);
  return widget;
}

// Destroying the window emits "destroy", and on_destroyed then ends the loop. The pointer is null
// once that has happened, so a second call does nothing.
void close_dialog(Dialog* dialog) {
  if (dialog->window) gtk_widget_destroy(dialog->window);
}

// The check boxes hold the user's choices until this reads them; nothing is stored before. An
// empty result from save means success and closes the dialog, otherwise its text is shown and the
// dialog stays open.
void on_save(GtkButton*, gpointer data) {
  auto* dialog = static_cast<Dialog*>(data);
  const bool tray = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(dialog->tray));
  const bool notifications = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(dialog->notifications));
  const auto failure = dialog->options->save(tray, notifications);
  if (!failure) return close_dialog(dialog);
  // No caption and an OK button; the dialog keeps the user's choices. The box goes with the
  // dialog, also when the dialog ends with its desktop while the box is still open: it runs on
  // the dialog's own loop, not on a nested one that would outlive the dialog.
  GtkWidget* box = gtk_message_dialog_new(
      GTK_WINDOW(dialog->window),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s", failure->c_str());
  gtk_window_set_title(GTK_WINDOW(box), "");
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
}

// Carries one reader check from the button to the worker thread and back. The dialog pointer may
// dangle by the time the check ends, so alive, which is shared and outlives the dialog, must be
// read first.
struct ReaderResult {
  std::shared_ptr<bool> alive;
  Dialog* dialog;
  std::string text;
};

// Runs the check on a detached thread so that a slow reader does not freeze the dialog. The button
// stays disabled until deliver enables it again, so one dialog has at most one check running.
void on_check_readers(GtkButton* button, gpointer data) {
  auto* dialog = static_cast<Dialog*>(data);
  gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
  auto* result = new ReaderResult{dialog->alive, dialog, {}};
  // Runs on the GTK thread and takes ownership of the result, freeing it also when the dialog has
  // gone. It captures nothing, so it converts to the plain function pointer g_idle_add needs.
  const auto deliver = [](gpointer p) -> gboolean {
    std::unique_ptr<ReaderResult> result(static_cast<ReaderResult*>(p));
    if (!*result->alive) return G_SOURCE_REMOVE;
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(result->dialog->status)),
                             result->text.c_str(), -1);
    gtk_widget_set_sensitive(result->dialog->readers, TRUE);
    return G_SOURCE_REMOVE;
  };
  try {
    // The worker gets its own copy of inspect_readers, because the dialog and its options may be
    // gone while the check still runs.
    std::thread([result, inspect = dialog->options->inspect_readers, deliver] {
      try {
        result->text = inspect ? inspect() : kReaderUnavailable;
      } catch (...) {
        // An exception that left the thread's function would end the whole process, so it becomes
        // the unavailable text instead.
        result->text = kReaderUnavailable;
      }
      // GTK may only be touched from its own thread; g_idle_add can be called from any thread and
      // hands the result over to the main loop.
      g_idle_add(deliver, result);
    }).detach();
  } catch (...) {
    // The thread could not be started, so this is still the GTK thread and the result is still
    // owned here: delivering it directly shows the text, enables the button and frees the result.
    result->text = kReaderUnavailable;
    deliver(result);
  }
}

// A pidfd becomes readable when its process ends. Returning G_SOURCE_REMOVE drops the source, so
// the id is cleared first; otherwise run_settings_dialog would try to remove it a second time.
gboolean on_owner_ended(gint, GIOCondition, gpointer data) {
  auto* dialog = static_cast<Dialog*>(data);
  dialog->owner_watch = 0;
  close_dialog(dialog);
  return G_SOURCE_REMOVE;
}

// Every way of closing ends here: a successful save, the end of the owner, or the user closing the
// window.
void on_destroyed(GtkWidget*, gpointer data) {
  auto* dialog = static_cast<Dialog*>(data);
  dialog->window = nullptr;
  *dialog->alive = false;
  g_main_loop_quit(dialog->loop);
}

}  // namespace

// Blocks until the window is gone. False means only that GTK could not start; true says nothing
// about whether the settings were saved.
bool run_settings_dialog(const SettingsDialog& options) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  Dialog dialog;
  dialog.options = &options;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  dialog.window = window;
  gtk_window_set_title(GTK_WINDOW(window), kSettingsTitle);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 420);
  GdkGeometry geometry{};
  geometry.min_width = 480;
  geometry.min_height = 370;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_container_add(GTK_CONTAINER(window), scroller);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(column), 18);
  gtk_container_add(GTK_CONTAINER(scroller), column);
  const auto add = [column](GtkWidget* widget) {
    gtk_widget_set_halign(widget, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(column), widget, FALSE, FALSE, 0);
  };

  dialog.tray = gtk_check_button_new_with_label("Close online windows to the system tray");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dialog.tray), options.tray);
  add(dialog.tray);
  add(label("Closing a local workspace stops its private services and exits."));
  dialog.notifications = gtk_check_button_new_with_label("Show Windows notifications");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dialog.notifications), options.notifications);
  add(dialog.notifications);
  GtkWidget* readers_heading = label("RFID and NFC readers");
  gtk_widget_set_margin_start(readers_heading, 3);
  gtk_widget_set_margin_top(readers_heading, 16);
  gtk_widget_set_margin_end(readers_heading, 3);
  gtk_widget_set_margin_bottom(readers_heading, 5);
  add(readers_heading);
  dialog.readers = gtk_button_new_with_label("Check contactless readers");
  g_signal_connect(dialog.readers, "clicked", G_CALLBACK(on_check_readers), &dialog);
  add(dialog.readers);

  GtkWidget* status_scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(status_scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_ALWAYS);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(status_scroller), GTK_SHADOW_IN);
  gtk_widget_set_size_request(status_scroller, 405, 64);
  dialog.status = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(dialog.status), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(dialog.status), GTK_WRAP_WORD_CHAR);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(dialog.status)),
                           "Check a PC/SC reader after connecting it or presenting a card.", -1);
  atk_object_set_name(gtk_widget_get_accessible(dialog.status), "Reader connection status");
  gtk_container_add(GTK_CONTAINER(status_scroller), dialog.status);
  add(status_scroller);

  GtkWidget* hint = label("For keyboard readers, focus the card field in the school portal.");
  gtk_label_set_line_wrap(GTK_LABEL(hint), TRUE);
  // With a natural width of about one character, the label does not ask for its whole text on one
  // line; the 405 pixel request below then sets the width at which it wraps.
  gtk_label_set_max_width_chars(GTK_LABEL(hint), 1);
  gtk_widget_set_size_request(hint, 405, -1);
  add(hint);

  GtkWidget* save = gtk_button_new_with_label("Save settings");
  // A widget must be able to be the default before gtk_window_set_default below can make it the
  // one that Enter activates.
  gtk_widget_set_can_default(save, TRUE);
  g_signal_connect(save, "clicked", G_CALLBACK(on_save), &dialog);
  add(save);
  gtk_window_set_default(GTK_WINDOW(window), save);

  // Made before the window is shown or the owner is watched, because on_destroyed quits this loop.
  dialog.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroyed), &dialog);
  // A negative descriptor means there is no owner to follow, and the dialog then stays until it is
  // closed.
  if (options.owner_pidfd >= 0)
    dialog.owner_watch = g_unix_fd_add(options.owner_pidfd, G_IO_IN, on_owner_ended, &dialog);
  gtk_widget_show_all(window);
  g_main_loop_run(dialog.loop);
  // Still set when the dialog closed before its owner ended. The source holds a pointer to the
  // local dialog, so it must go before this function returns.
  if (dialog.owner_watch) g_source_remove(dialog.owner_watch);
  g_main_loop_unref(dialog.loop);
  return true;
}

}  // namespace qx::platform
