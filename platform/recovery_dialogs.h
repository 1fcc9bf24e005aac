// The runtime helper's recovery dialogs, without an owner window: the open-file dialog for a
// backup, the recovery passphrase dialog and a Yes/No question. Each runs modally on the
// calling (main) thread and fails only when no dialog can be shown at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qx::platform {

struct OpenDialogRequest {
  std::string title;
  std::string filter_label;
  std::string filter_pattern;
};

// The chosen local file, or nothing when cancelled.
Result<std::optional<std::string>> show_open_dialog(const OpenDialogRequest& request);

// The passphrase dialog's rules, apart from the toolkit.
inline constexpr std::size_t kPassphraseMinimum = 12;
inline constexpr std::size_t kPassphraseMaximum = 256;
inline constexpr char kPassphraseTitle[] = "Quillmar School Desktop";
inline constexpr char kChooseHint[] =
    "Use at least 12 characters. Keep the passphrase somewhere safe, separate from the backup.";
inline constexpr char kEnterHint[] = "Enter the passphrase chosen when this backup was created.";
inline constexpr char kPassphraseName[] = "Recovery passphrase";
inline constexpr char kRepeatName[] = "Repeat recovery passphrase";
// Characters of UTF-8 text (code points).
std::size_t character_count(std::string_view text);
// Whether "Continue" is enabled: 12 to 256 characters and, with confirmation, the same repeat.
bool passphrase_acceptable(std::string_view phrase, bool confirm, std::string_view repeat);

struct PassphraseRequest {
  std::string caption;
  bool confirm = false;
};

// The passphrase when the dialog closed through "Continue", nothing otherwise. The dialog's
// own copies are overwritten before it returns; the caller wipes the returned text.
Result<std::optional<std::string>> ask_recovery_passphrase(const PassphraseRequest& request);

struct QuestionRequest {
  std::string title;
  std::string text;
};

// A warning with the buttons Yes and No, No the default; true for Yes.
Result<bool> ask_yes_no(const QuestionRequest& request);

}  // namespace qx::platform
