#include <gtk/gtk.h>

#include "platform/save_dialog.h"

namespace qx::platform {
namespace {

constexpr char kNoDialog[] = "The save dialog could not be shown.";
constexpr char kNotLocal[] = "A local Windows drive is required.";

// The kit is never written over an existing file, so the dialog does not offer to replace
// one: choosing an existing name keeps the dialog open for another.
GtkFileChooserConfirmation choose_again(GtkFileChooser*, gpointer) {
  return GTK_FILE_CHOOSER_CONFIRMATION_SELECT_AGAIN;
}

}  // namespace

Result<std::optional<std::string>> show_save_dialog(const SaveDialogRequest& request) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(kNoDialog);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, request.filter_label.c_str());
  gtk_file_filter_add_pattern(filter, request.filter_pattern.c_str());
  gtk_file_chooser_add_filter(chooser, filter);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  g_signal_connect(chooser, "confirm-overwrite", G_CALLBACK(choose_again), nullptr);

  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  Result<std::optional<std::string>> chosen = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = std::optional<std::string>(name);
      g_free(name);
    } else {
      chosen = fail(kNotLocal);
    }
  }
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return chosen;
}

}  // namespace qx::platform
