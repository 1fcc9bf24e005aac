// The recovery dialogs with GTK 3. Password entries keep their text in GTK's entry buffer,
// which overwrites its memory when it is freed; the dialog is destroyed before returning.
#include <atk/atk.h>
#include <gtk/gtk.h>

#include "platform/linux/file_chooser_gtk.h"
#include "platform/recovery_dialogs.h"

namespace qx::platform {
namespace {

constexpr char kNoDialog[] = "The recovery dialogs could not be shown.";
constexpr int kWidth = 455;
constexpr int kHeight = 197;
constexpr int kConfirmHeight = 254;
constexpr int kPadding = 16;
constexpr int kWrapWidth = 410;

void settle() {
  while (gtk_events_pending()) gtk_main_iteration();
}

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
  gtk_entry_set_max_length(GTK_ENTRY(entry), static_cast<gint>(kPassphraseMaximum));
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
  const char* repeat = w->repeat ? gtk_entry_get_text(GTK_ENTRY(w->repeat)) : "";
  gtk_widget_set_sensitive(w->proceed, passphrase_acceptable(phrase, w->repeat != nullptr, repeat));
}

}  // namespace

Result<std::optional<std::string>> show_open_dialog(const OpenDialogRequest& request) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(kNoDialog);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk::add_file_filter(chooser, request.filter_label, request.filter_pattern);
  return gtk::run_file_chooser(dialog);
}

Result<std::optional<std::string>> ask_recovery_passphrase(const PassphraseRequest& request) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(kNoDialog);
  GtkWidget* dialog = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(dialog);
  gtk_window_set_title(window, kPassphraseTitle);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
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
  gtk_widget_set_sensitive(w.proceed, FALSE);
  g_signal_connect(w.phrase, "changed", G_CALLBACK(update_continue), &w);
  if (w.repeat) g_signal_connect(w.repeat, "changed", G_CALLBACK(update_continue), &w);
  gtk_widget_show_all(dialog);

  // Enter presses "Continue" only while it is enabled: GTK skips an insensitive default.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::optional<std::string> phrase;
  if (response == GTK_RESPONSE_ACCEPT && gtk_widget_is_sensitive(w.proceed))
    phrase = std::string(gtk_entry_get_text(GTK_ENTRY(w.phrase)));
  gtk_widget_destroy(dialog);
  settle();
  return phrase;
}

Result<bool> ask_yes_no(const QuestionRequest& request) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(kNoDialog);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_YES_NO, "%s", request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  settle();
  return response == GTK_RESPONSE_YES;
}

}  // namespace qx::platform
