// What the recovery backups and the restore ask of the user, as the helper's main thread
// shows it: the open and save dialogs for backup files, the recovery passphrase, the removal
// confirmation; and the free space of a folder's drive. The program wires the toolkit's
// dialogs; tests answer them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "helper/recovery/secret_text.h"
#include "helper/slots/storage_ops.h"
#include "platform/recovery_dialogs.h"
#include "platform/save_dialog.h"

namespace qx::helper {

inline constexpr char kNoRecoveryDialog[] = "The recovery dialogs could not be shown.";

// Until the program wires its dialogs, every question fails with the sentence above.
struct RecoveryUi {
  // The chosen file, or nothing when cancelled; fails when no dialog can be shown.
  std::function<Result<std::optional<std::string>>(const platform::OpenDialogRequest&)> open_file =
      [](const platform::OpenDialogRequest&) -> Result<std::optional<std::string>> {
    return fail(kNoRecoveryDialog);
  };
  std::function<Result<std::optional<std::string>>(const platform::SaveDialogRequest&)> save_file =
      [](const platform::SaveDialogRequest&) -> Result<std::optional<std::string>> {
    return fail(kNoRecoveryDialog);
  };
  // The passphrase, or nothing when cancelled.
  std::function<Result<std::optional<SecretText>>(const std::string& caption, bool confirm)>
      passphrase = [](const std::string&, bool) -> Result<std::optional<SecretText>> {
    return fail(kNoRecoveryDialog);
  };
  // True for Yes.
  std::function<Result<bool>(const platform::QuestionRequest&)> ask =
      [](const platform::QuestionRequest&) -> Result<bool> { return fail(kNoRecoveryDialog); };
  std::function<Result<std::int64_t>(const std::filesystem::path&)> free_bytes = FreeBytes;
};

// The toolkit's dialogs and the real free space.
RecoveryUi system_recovery_ui();

}  // namespace qx::helper
