// The recovery dialogs with GTK 3, without an owner window.
#include <gtk/gtk.h>

#include "platform/linux/file_chooser_gtk.h"
#include "platform/linux/passphrase_dialog_gtk.h"
#include "platform/recovery_dialogs.h"

namespace qx::platform {
namespace {

constexpr char kNoDialog[] = "The recovery dialogs could not be shown.";

// Works off the pending events after a dialog has closed, so that its window can leave the screen
// even when the caller does not go back to a main loop soon.
void settle() {
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

Result<std::optional<std::string>> show_open_dialog(const OpenDialogRequest& request) {
  // Unlike gtk_init, this returns false when no display can be opened instead of ending the
  // process, so the caller gets an error it can handle.
  if (!gtk_init_check(nullptr, nullptr)) return fail(kNoDialog);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk::add_file_filter(chooser, request.filter_label, request.filter_pattern);
  return gtk::run_file_chooser(dialog);
}

// Two levels of result: a failure means no dialog could be shown, while a success holding an empty
// optional means the user cancelled.
Result<std::optional<std::string>> ask_recovery_passphrase(const PassphraseRequest& request) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(kNoDialog);
  auto phrase = gtk::run_passphrase_dialog(nullptr, request);
  settle();
  return phrase;
}

Result<bool> ask_yes_no(const QuestionRequest& request) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(kNoDialog);
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_YES_NO, "%s", request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  settle();
  // Escape and closing the window give other response codes, so they count as No.
  return response == GTK_RESPONSE_YES;
}

}  // namespace qx::platform
