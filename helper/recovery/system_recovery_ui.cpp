/*
 * Fills a RecoveryUi with the platform's own dialogs and moves a typed passphrase into SecretText.
 */
#include "helper/recovery/recovery_ui.h"

namespace qx::helper {

RecoveryUi system_recovery_ui() {
  RecoveryUi ui;
  ui.open_file = platform::show_open_dialog;
  ui.save_file = platform::show_save_dialog;
  ui.passphrase = [](const std::string& caption,
                     bool confirm) -> Result<std::optional<SecretText>> {
    auto asked = platform::ask_recovery_passphrase({caption, confirm});
    if (!asked) return std::move(asked).take_error();
    // No passphrase is a success holding nothing, so callers can tell it from the error above.
    if (!*asked) return std::optional<SecretText>();
    return std::optional<SecretText>(SecretText(std::move(**asked)));
  };
  ui.ask = platform::ask_yes_no;
  return ui;
}

}  // namespace qx::helper
