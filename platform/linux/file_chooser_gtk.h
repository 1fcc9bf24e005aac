// What the helper's open and save pickers share: the one file-type filter they offer, and
// running the chooser until it is answered.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "common/result.h"

namespace qx::platform::gtk {

void add_file_filter(GtkFileChooser* chooser, const std::string& label, const std::string& pattern);

// Runs `dialog` (a file chooser) and destroys it: the chosen local path, nothing when cancelled,
// or the sentence for a choice that is not a local file.
Result<std::optional<std::string>> run_file_chooser(GtkWidget* dialog);

}  // namespace qx::platform::gtk
