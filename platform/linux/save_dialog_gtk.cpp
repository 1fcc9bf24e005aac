#include <gtk/gtk.h>

#include "platform/linux/file_chooser_gtk.h"
#include "platform/save_dialog.h"

namespace qx::platform {
namespace {

constexpr char kNoDialog[] = "The save dialog could not be shown.";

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
  gtk::add_file_filter(chooser, request.filter_label, request.filter_pattern);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  g_signal_connect(chooser, "confirm-overwrite", G_CALLBACK(choose_again), nullptr);

  return gtk::run_file_chooser(dialog);
}

}  // namespace qx::platform
