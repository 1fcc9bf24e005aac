// The recovery passphrase dialog in GTK 3, with or without an owner window. Main thread only;
// it runs modally until answered. With an owner it is a transient child of that window and is
// destroyed with it: the answer is then nothing, as for Cancel. While it runs, `*open` (when
// given) names the dialog, so that its owner can end it as cancelled; it is cleared before the
// dialog goes. Password entries keep their
// text in GTK's entry buffer, which overwrites its memory when it is freed; the dialog is
// destroyed before returning and the caller wipes the returned text.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "platform/recovery_dialogs.h"

namespace qx::platform::gtk {

std::optional<std::string> run_passphrase_dialog(GtkWindow* owner, const PassphraseRequest& request,
                                                 GtkWidget** open = nullptr);

}  // namespace qx::platform::gtk
