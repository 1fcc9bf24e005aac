/*
 * Builds the passphrase window by hand, runs it in a nested main loop and hands back the typed
 * text or nothing. A small struct on the stack carries the two boxes and the "Continue" button to
 * the "changed" handler, which enables the button again or disables it after each edit. A separate
 * flag records whether the dialog was destroyed while the loop ran, since its widgets may then no
 * longer be read. The struct and the flag must therefore outlive the signal connections that point
 * at them.
 */
#include "platform/linux/passphrase_dialog_gtk.h"

#include <atk/atk.h>

namespace qx::platform::gtk {
namespace {

constexpr int kWidth = 455;
constexpr int kHeight = 197;
constexpr int kConfirmHeight = 254;
constexpr int kPadding = 16;
constexpr int kWrapWidth = 410;

GtkWidget* wrapped_label(const char* text) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_size_request(label, kWrapWidth, -1);
  return label;
}

GtkWidget* secret_entry(const char* accessible_name) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  // The limit counts characters, not bytes, and GTK cuts longer input, typed or pasted, to fit.
  gtk_entry_set_max_length(GTK_ENTRY(entry), static_cast<gint>(kPassphraseMaximum));
  // Enter in a box activates the window's default widget, which is "Continue" here.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  atk_object_set_name(gtk_widget_get_accessible(entry), accessible_name);
  return entry;
}

struct PassphraseWidgets {
  GtkWidget* phrase = nullptr;
  GtkWidget* repeat = nullptr;  // with confirmation only
  GtkWidget* proceed = nullptr;
};

void update_continue(GtkEditable*, gpointer data) {
  auto* w = static_cast<PassphraseWidgets*>(data);
  const char* phrase = gtk_entry_get_text(GTK_ENTRY(w->phrase));
  // Without a repeat box the rule gets false and an empty string, so the absent widget is never
  // read.
  const char* repeat = w->repeat ? gtk_entry_get_text(GTK_ENTRY(w->repeat)) : "";
  gtk_widget_set_sensitive(w->proceed, passphrase_acceptable(phrase, w->repeat != nullptr, repeat));
}

void note_destroyed(GtkWidget*, gpointer flag) {
  *static_cast<bool*>(flag) = true;
}

}  // namespace

std::optional<std::string> run_passphrase_dialog(GtkWindow* owner, const PassphraseRequest& request,
                                                 GtkWidget** open) {
  GtkWidget* dialog = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(dialog);
  gtk_window_set_title(window, kPassphraseTitle);
  if (owner) {
    gtk_window_set_transient_for(window, owner);
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_default_size(window, kWidth, request.confirm ? kConfirmHeight : kHeight);

  PassphraseWidgets w;
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(column), kPadding);
  gtk_box_pack_start(GTK_BOX(column), wrapped_label(request.caption.c_str()), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), wrapped_label(request.confirm ? kChooseHint : kEnterHint),
                     FALSE, FALSE, 0);
  w.phrase = secret_entry(kPassphraseName);
  gtk_box_pack_start(GTK_BOX(column), w.phrase, FALSE, FALSE, 0);
  if (request.confirm) {
    GtkWidget* label = gtk_label_new(kRepeatName);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
    w.repeat = secret_entry(kRepeatName);
    gtk_box_pack_start(GTK_BOX(column), w.repeat, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), column, TRUE, TRUE,
                     0);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  w.proceed = gtk_dialog_add_button(GTK_DIALOG(dialog), "Continue", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The handler runs only on an edit, so the state for the still empty box has to be set here.
  gtk_widget_set_sensitive(w.proceed, FALSE);
  // The handlers keep the address of a local. That holds because the dialog is destroyed on every
  // path before this function returns.
  g_signal_connect(w.phrase, "changed", G_CALLBACK(update_continue), &w);
  if (w.repeat) g_signal_connect(w.repeat, "changed", G_CALLBACK(update_continue), &w);
  gtk_widget_show_all(dialog);

  // Held until it has been destroyed, whoever destroys it (the owner going takes it along).
  g_object_ref(dialog);
  bool destroyed = false;
  g_signal_connect(dialog, "destroy", G_CALLBACK(note_destroyed), &destroyed);
  // Enter presses "Continue" only while it is enabled: GTK skips an insensitive default.
  if (open) *open = dialog;
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (open) *open = nullptr;
  // Stays empty for Cancel, Escape, a closed window and a destroyed dialog alike.
  std::optional<std::string> phrase;
  // After an outside destruction the pointers in w may dangle; only the dialog itself is still
  // held by the reference taken above.
  if (!destroyed) {
    // The button is asked once more, so an accept response that did not come from an enabled
    // "Continue" yields nothing. The text is copied because GTK owns the buffer it points to.
    if (response == GTK_RESPONSE_ACCEPT && gtk_widget_is_sensitive(w.proceed))
      phrase = std::string(gtk_entry_get_text(GTK_ENTRY(w.phrase)));
    // Matching by the flag's address removes just that one handler; the destruction that follows
    // is this function's own and needs no note.
    g_signal_handlers_disconnect_by_data(dialog, &destroyed);
    gtk_widget_destroy(dialog);
  }
  g_object_unref(dialog);
  return phrase;
}

}  // namespace qx::platform::gtk
