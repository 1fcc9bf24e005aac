// What the helper reads from the school backend: the control lines of the serving backend
// (each honoured only with the run's control secret and for the right kind of workspace),
// the unlock failure codes and their sentences, the error lines of its standard error, and
// the migration progress lines of "migrate".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx::helper {

inline constexpr char kReadinessFailed[] = "The school portal failed its readiness check. ";
inline constexpr char kUpdateRuntime[] = "Update the school runtime and retry.";

struct ControlContext {
  std::string secret;  // TRIAL_CONTROL_SECRET
  std::string host;    // TRIAL_BROWSER_HOST
  bool registered = false;
  bool unlocking = false;  // started with "serve-unlocked"
};

struct ControlEffect {
  enum class Kind { kNone, kUnlockFailed, kNotice, kReceipt, kRemoved, kRetire, kReady };
  Kind kind = Kind::kNone;
  std::string text;  // the unlock sentence, the notice kind, or the ready authority
  std::int64_t lease = 0;
  std::int64_t synced = 0;
};

// The effect of one standard-output line of the serving backend.
ControlEffect read_control_line(const ControlContext& context, std::string_view line);

// The sentence for an `UNLOCK_FAILED` code (the whole rest of the line).
std::string unlock_failure_message(std::string_view code);

// A standard-error line holding "Error:" gives the text before its first colon, trimmed,
// when that is at most kMaxErrorNameBytes long: error names are short, and the failure that
// quotes one must fit the helper's one output line.
inline constexpr std::size_t kMaxErrorNameBytes = 256;
std::optional<std::string> error_line_text(std::string_view line);

struct MigrationProgress {
  std::int32_t completed = 0;
  std::int32_t total = 0;
};
// "MIGRATION_PROGRESS a b" with 0 <= a <= b; anything else is no progress.
std::optional<MigrationProgress> read_migration_progress(std::string_view line);

// The failure when the backend ended or took too long before its ready line.
std::string readiness_failure(const std::optional<std::string>& last_error);
// The failure when the ready signal came without an address (an unlock failure).
std::string unlock_failure(const std::optional<std::string>& last_error);

}  // namespace qx::helper
