// The contract between the desktop and the runtime helper: the helper's command-line forms,
// the request line of mode `registered`, the JSON lines on its standard output and its exit
// codes. Both programs use these readers and writers; nothing else formats these texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qx::protocol {

// ---- Exit codes
inline constexpr int kExitCompleted = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitCancelled = 2;

// ---- Command line
enum class Form { kNotify, kDesktopSettings, kLegacyTools, kLegacyReview, kFull, kInvalid };

// The form of an argument list (the program name excluded), tested in the documented order.
Form classify(const std::vector<std::string>& args);

struct FullForm {
  std::string root;
  std::string channel;
  std::string pin;
  std::string source;
  std::string mode;
};
std::vector<std::string> full_form_arguments(const FullForm& form);

inline constexpr std::string_view kUpdateModePrefix = "update-";
inline constexpr std::string_view kPickAssisted = "pick-assisted";
bool is_channel(std::string_view text);         // development, beta, stable; exact
bool is_workspace_mode(std::string_view text);  // trial, prepare, registered, clean, restore
bool is_notification_kind(std::string_view text);

inline constexpr char kDesktopVersionVariable[] = "QX_DESKTOP_VERSION";
inline constexpr char kDesktopPidVariable[] = "QX_DESKTOP_PID";
inline constexpr char kDefaultDesktopVersion[] = "2.0.0-alpha.12";

// ---- The request line of mode `registered`
inline constexpr std::size_t kMaxRequestCharacters = 4096;
inline constexpr std::size_t kMaxUnlockCharacters = 3000;

struct RegisteredRequest {
  std::string workspace;                    // hyphenated GUID, as received
  std::optional<std::string> unlock_input;  // taken out of the passed-on text
  std::string passed_on;                    // the text the school backend receives
};

// Reads the line as received (without its line feed; a trailing carriage return is
// dropped). Absent, empty or too long: "Missing registered workspace.".
Result<RegisteredRequest> read_registered_request(std::optional<std::string_view> line);

// The desktop's side: compact JSON and a line feed. The object holds only text values.
std::string write_registered_request(const nlohmann::ordered_json& request);

// ---- Output lines
struct ProgressLine {
  std::string stage;
  std::string component;
  std::int64_t bytes = 0;
  std::int64_t total = 0;
  double speed = 0;
  std::int64_t remaining = 0;
  std::optional<std::int64_t> eta;
  bool operator==(const ProgressLine&) const = default;
};
// Computes `remaining` and `eta` (rounded up; absent unless speed is above 0).
ProgressLine make_progress(std::string stage, std::string component = {}, std::int64_t bytes = 0,
                           std::int64_t total = 0, double speed = 0);

struct DatabaseStepLine {  // stage "Preparing private database", totalSteps 3
  std::string component;
  int completed_steps = 0;
  bool operator==(const DatabaseStepLine&) const = default;
};
struct MigrationStepLine {  // stage "Configuring school"
  std::int64_t completed_steps = 0;
  std::int64_t total_steps = 0;
  bool operator==(const MigrationStepLine&) const = default;
};
struct NoticeLine {
  std::string notice;
  bool operator==(const NoticeLine&) const = default;
};
struct ReceiptLine {
  std::int64_t lease = 0;
  std::int64_t synced = 0;
  bool operator==(const ReceiptLine&) const = default;
};
struct ReadyLine {  // stage "Ready"
  std::string url;
  std::int64_t postgres_port = 0;
  std::int64_t backend_pid = 0;
  bool operator==(const ReadyLine&) const = default;
};
struct RemovalLine {  // personalRemoved true
  bool operator==(const RemovalLine&) const = default;
};
struct ErrorLine {  // stage "Attention required"
  std::string detail;
  bool operator==(const ErrorLine&) const = default;
};
struct UpdateResultLine {
  std::string stage;
  bool notify = false;
  bool operator==(const UpdateResultLine&) const = default;
};
struct RestartLine {  // restart true
  bool operator==(const RestartLine&) const = default;
};

using HelperLine =
    std::variant<ProgressLine, DatabaseStepLine, MigrationStepLine, NoticeLine, ReceiptLine,
                 ReadyLine, RemovalLine, ErrorLine, UpdateResultLine, RestartLine>;

inline constexpr char kErrorStage[] = "Attention required";
inline constexpr char kDatabaseStage[] = "Preparing private database";
inline constexpr char kMigrationStage[] = "Configuring school";
inline constexpr char kReadyStage[] = "Ready";
inline constexpr char kLineEnd[] = "\r\n";
inline constexpr std::size_t kMaxLineBytes = 65536;

// The JSON value of a line, keys in their fixed order.
nlohmann::ordered_json to_json(const HelperLine& line);
// Compact JSON followed by CR LF.
std::string write_line(const HelperLine& line);
// Any JSON value (the verbs' outputs) as one line.
std::string write_value_line(const nlohmann::ordered_json& value);

// Reads one line (its CR LF, or a lone LF, may still be attached). Refuses anything but
// exactly one of the kinds above, with its keys in order and values of their types.
Result<HelperLine> read_line(std::string_view line);

// ---- The verbs' single values
struct ReviewObject {
  bool present = false;
  std::vector<std::string> versions;
  std::vector<std::string> applications;
  std::vector<std::string> roots;
  std::vector<std::pair<std::string, std::string>> config;
  std::vector<std::string> services;
  std::vector<std::string> matched;
  std::optional<std::int64_t> archives;
  std::optional<bool> media;
  std::optional<bool> attachments;
  std::vector<std::string> issues;
  bool operator==(const ReviewObject&) const = default;
};
inline constexpr std::size_t kMaxReviewBytes = 1 << 20;

nlohmann::ordered_json to_json(const ReviewObject& review);
// The whole output of `legacy-review`.
Result<ReviewObject> read_review(std::string_view output);
// The whole output of `legacy-tools`: true (kit saved) or false (cancelled).
Result<bool> read_tools_result(std::string_view output);

}  // namespace qx::protocol
