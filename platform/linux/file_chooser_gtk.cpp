/*
 * Adds name-pattern filters to a GTK file chooser and runs a finished dialog to its result: a
 * path, nothing when it was dismissed, or a failure when the choice has no local path.
 */
#include "platform/linux/file_chooser_gtk.h"

namespace qx::platform::gtk {
namespace {

constexpr char kNotLocal[] = "A local Windows drive is required.";

}  // namespace

void add_file_filter(GtkFileChooser* chooser, const std::string& label,
                     const std::string& pattern) {
  // The new filter's reference is floating and the chooser takes it over, so nothing is released
  // here.
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, label.c_str());
  gtk_file_filter_add_pattern(filter, pattern.c_str());
  gtk_file_chooser_add_filter(chooser, filter);
}

// Destroys the dialog whatever the outcome, so the caller must not use it afterwards.
Result<std::optional<std::string>> run_file_chooser(GtkWidget* dialog) {
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  Result<std::optional<std::string>> chosen = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::optional<std::string>(name);
      g_free(name);
    } else {
      chosen = fail(kNotLocal);
    }
  }
  gtk_widget_destroy(dialog);
  // The dialog is gone from the screen before the caller goes on.
  while (gtk_events_pending()) gtk_main_iteration();
  return chosen;
}

}  // namespace qx::platform::gtk
