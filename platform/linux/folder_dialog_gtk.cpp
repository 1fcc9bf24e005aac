/*
 * Asks the user for an existing folder and blocks until there is an answer. The dialog is set up
 * completely here, then handed to the shared runner, which destroys it and turns the answer into a
 * path, nothing or an error.
 */
#include <gtk/gtk.h>

#include "platform/folder_dialog.h"
#include "platform/linux/file_chooser_gtk.h"

namespace qx::platform {
namespace {

constexpr char kNoDialog[] = "The folder picker could not be shown.";

}  // namespace

Result<std::optional<std::string>> show_folder_dialog(const FolderDialogRequest& request) {
  // Unlike gtk_init, this returns false when no display can be opened, so the caller gets an error
  // and the process goes on.
  if (!gtk_init_check(nullptr, nullptr)) return fail(kNoDialog);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      request.description.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // A folder to start in: the recent files, where the chooser would start, hold no folders.
  gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  GtkWidget* description = gtk_label_new(request.description.c_str());
  gtk_label_set_xalign(GTK_LABEL(description), 0);
  gtk_label_set_line_wrap(GTK_LABEL(description), TRUE);
  gtk_widget_set_margin_start(description, 12);
  gtk_widget_set_margin_end(description, 12);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_pack_start(GTK_BOX(content), description, FALSE, FALSE, 6);
  // Packing puts the label after the chooser; position 0 moves it above.
  gtk_box_reorder_child(GTK_BOX(content), description, 0);
  gtk_widget_show(description);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return gtk::run_file_chooser(dialog);
}

}  // namespace qx::platform
