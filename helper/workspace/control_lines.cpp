/*
 * Turns single lines of backend output into values the helper can act on. Standard-output lines go
 * through read_control_line, which tries the unlock failure first, then the forms for a registered
 * or an unregistered workspace, then the ready line. Standard-error lines are reduced by
 * error_line_text to a short name, which readiness_failure and unlock_failure put into the message
 * shown. The functions keep no state between calls, so the caller holds the last error and
 * supplies the context each time. A line that does not fit exactly yields an empty effect or no
 * value, not an error.
 */
#include "helper/workspace/control_lines.h"

#include <charconv>
#include <limits>
#include <utility>

namespace qx::helper {
namespace {

constexpr std::pair<std::string_view, std::string_view> kUnlockMessages[] = {
    {"handoff",
     "Desktop could not pass the unlock request to the school runtime. Check the installed "
     "runtime version."},
    {"invalid_state",
     "The school runtime could not validate the saved workspace state. Your local records are "
     "still protected."},
    {"pin_paused",
     "Windows has temporarily paused app PIN attempts on this PC. Leave it powered on and try "
     "again later."},
    {"pin_cooldown", "This school account\u2019s app PIN is paused. Try again in one minute."},
    {"pin_incorrect", "Check the app PIN for this school account and try again in one minute."},
    {"device",
     "Device PIN protection is unavailable. Use your existing passphrase or recovery options."},
    {"credential", "Check the app PIN or passphrase for the selected school account."},
    {"signin", "Sign in to this school account in your browser to renew access."},
    {"setup", "Sign in to this account and finish offline setup first."},
};
// Stands in for a code that matches no row of the table, including an empty code or one in other
// letter case.
constexpr std::string_view kUnknownUnlock =
    "Your school could not be reached to renew access. Try again when connected.";

constexpr std::string_view kNoticeKinds[] = {"update",    "download", "prepared",
                                             "attention", "pending",  "expiry",
                                             "approval",  "backup",   "recovery"};

// A whole decimal integer of type T (an optional minus sign, then digits).
template <class T>
std::optional<T> whole_number(std::string_view text) {
  // The parse must use up the whole text: "80a" stops at the "a" and is refused, as are a leading
  // space or plus sign, which from_chars does not skip. A number too large for T gives an error
  // code and so no value.
  if (text.empty() || text == "-") return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text after `prefix` when the line begins with it.
std::optional<std::string_view> after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

}  // namespace

std::string unlock_failure_message(std::string_view code) {
  for (const auto& [name, message] : kUnlockMessages)
    if (code == name) return std::string(message);
  return std::string(kUnknownUnlock);
}

ControlEffect read_control_line(const ControlContext& c, std::string_view line) {
  using Kind = ControlEffect::Kind;
  // The leading space is part of the tag, so each comparison below needs the verb, one space and
  // the exact secret.
  const std::string tagged = " " + c.secret;
  if (c.unlocking)
    if (auto code = after(line, "UNLOCK_FAILED "))
      return {Kind::kUnlockFailed, unlock_failure_message(*code)};
  if (c.registered) {
    if (auto rest = after(line, "PERSONAL_NOTICE" + tagged + " ")) {
      for (auto kind : kNoticeKinds)
        if (*rest == kind) return {Kind::kNotice, std::string(kind)};
      // A line with the right verb and secret but an unlisted kind ends here with no effect.
      return {};
    }
    if (auto rest = after(line, "PERSONAL_RECEIPT" + tagged + " ")) {
      // Only the first space splits the numbers. "1 2 3" leaves "2 3" for the second, and "1  2"
      // leaves " 2"; whole_number refuses both.
      const auto space = rest->find(' ');
      if (space == std::string_view::npos) return {};
      const auto lease = whole_number<std::int64_t>(rest->substr(0, space));
      const auto synced = whole_number<std::int64_t>(rest->substr(space + 1));
      if (!lease || !synced) return {};
      return {Kind::kReceipt, {}, *lease, *synced};
    }
    if (line == "PERSONAL_REMOVED" + tagged) return {Kind::kRemoved};
  } else if (line == "TRIAL_RETIRE" + tagged) {
    return {Kind::kRetire};
  }
  // The host follows the prefix directly, so "READY PERSONAL ..." does not pass for an
  // unregistered workspace, nor the short form for a registered one.
  const std::string ready = (c.registered ? "READY PERSONAL " : "READY ") + c.host + ":";
  if (auto port_text = after(line, ready)) {
    const bool digits =
        !port_text->empty() && port_text->find_first_not_of("0123456789") == std::string_view::npos;
    // A 32-bit value leaves room to read 65536 as a number and refuse it by range; "0008123"
    // becomes 8123.
    const auto port = digits ? whole_number<std::int32_t>(*port_text) : std::nullopt;
    // The port is written back as a plain number: the desktop takes the ready address only
    // in that form ("08123" would leave the workspace unopened).
    if (port && *port >= 1 && *port <= 65535)
      return {Kind::kReady, c.host + ":" + std::to_string(*port)};
  }
  return {};
}

std::optional<std::string> error_line_text(std::string_view line) {
  if (line.find("Error:") == std::string_view::npos) return std::nullopt;
  // "Error:" itself holds a colon, so one is found here. It may be an earlier one: "x: Error: y"
  // gives "x".
  std::string_view before = line.substr(0, line.find(':'));
  const char* space = " \t\r\n\v\f";
  const auto first = before.find_first_not_of(space);
  // Nothing but blanks before the colon gives an empty text, which still counts as an error seen,
  // unlike nullopt.
  if (first == std::string_view::npos) return std::string();
  before = before.substr(first, before.find_last_not_of(space) - first + 1);
  if (before.size() > kMaxErrorNameBytes) return std::nullopt;
  return std::string(before);
}

std::optional<MigrationProgress> read_migration_progress(std::string_view line) {
  auto rest = after(line, "MIGRATION_PROGRESS ");
  if (!rest) return std::nullopt;
  const auto space = rest->find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto a = whole_number<std::int32_t>(rest->substr(0, space));
  const auto b = whole_number<std::int32_t>(rest->substr(space + 1));
  if (!a || !b || *a < 0 || *a > *b) return std::nullopt;
  return MigrationProgress{*a, *b};
}

// The constant ends in a space, so the error name can follow it directly; without an error the
// sentence stands alone.
std::string readiness_failure(const std::optional<std::string>& last_error) {
  return kReadinessFailed + last_error.value_or("");
}

// The stored text is returned whole, with no prefix, because after an unlock failure it is already
// a full sentence.
std::string unlock_failure(const std::optional<std::string>& last_error) {
  return last_error ? *last_error : std::string(kUpdateRuntime);
}

}  // namespace qx::helper
