// Case tables for what the helper reads from the school backend: control lines with and
// without the run's secret, unlock codes, migration progress and readiness failures.
#include "helper/workspace/control_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::helper {
namespace {

using Kind = ControlEffect::Kind;

// Parentheses matter here: with braces the string would hold two characters instead of 64 copies
// of one.
const std::string kSecret(64, 'a');
// Same length as kSecret, so the rows that use it fail on the content of the secret and not on its
// size.
const std::string kOther(64, 'b');
const std::string kHost = "qx-0123456789abcdef0123456789abcdef.localhost";

// One line of backend output, the workspace it is read for, and the whole effect expected from it.
struct ControlCase {
  const char* name;
  bool registered;
  bool unlocking;
  std::string line;
  Kind kind;
  // The last three fields default to the values of an empty ControlEffect. A row that expects
  // kNone and stops there therefore also checks that a refused line leaves no text or numbers
  // behind.
  std::string text = {};
  std::int64_t lease = 0;
  std::int64_t synced = 0;
};

// Gives a failed comparison a readable word in the test output in place of a bare enum value.
std::string describe(Kind k) {
  switch (k) {
    case Kind::kNone:
      return "none";
    case Kind::kUnlockFailed:
      return "unlock";
    case Kind::kNotice:
      return "notice";
    case Kind::kReceipt:
      return "receipt";
    case Kind::kRemoved:
      return "removed";
    case Kind::kRetire:
      return "retire";
    case Kind::kReady:
      return "ready";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is missing above.
  return "?";
}

// Most refused rows differ from an accepted one in a single point, such as the secret, the
// workspace type or one extra character, so a failing row points at the rule that changed.
TEST(ControlLines, EachLineHasItsEffectOnlyWithTheSecretAndForItsWorkspace) {
  // The two flags in each row are registered, then unlocking. Receipt rows write an empty text
  // only to reach the two numbers behind it. The port rows cover both sides of the range: 1 and
  // 65535 are accepted, 0 and 65536 are not.
  const std::vector<ControlCase> cases = {
      {"trial ready", false, false, "READY " + kHost + ":8123", Kind::kReady, kHost + ":8123"},
      {"trial ready, lowest port", false, false, "READY " + kHost + ":1", Kind::kReady,
       kHost + ":1"},
      {"trial ready, highest port", false, false, "READY " + kHost + ":65535", Kind::kReady,
       kHost + ":65535"},
      {"ready port with leading zeros is written plainly", false, false,
       "READY " + kHost + ":0008123", Kind::kReady, kHost + ":8123"},
      {"ready port 0", false, false, "READY " + kHost + ":0", Kind::kNone},
      {"ready port 0 with leading zeros", false, false, "READY " + kHost + ":000", Kind::kNone},
      {"ready port above 65535", false, false, "READY " + kHost + ":65536", Kind::kNone},
      {"ready port not a number", false, false, "READY " + kHost + ":80a", Kind::kNone},
      {"ready port with a sign", false, false, "READY " + kHost + ":+80", Kind::kNone},
      {"ready port empty", false, false, "READY " + kHost + ":", Kind::kNone},
      {"ready for another host", false, false, "READY qx-other.localhost:8123", Kind::kNone},
      {"ready with a trailing space", false, false, "READY " + kHost + ":8123 ", Kind::kNone},
      {"personal ready line from a trial", false, false, "READY PERSONAL " + kHost + ":8123",
       Kind::kNone},
      {"registered ready", true, false, "READY PERSONAL " + kHost + ":8123", Kind::kReady,
       kHost + ":8123"},
      {"trial ready line from a registered workspace", true, false, "READY " + kHost + ":8123",
       Kind::kNone},
      {"retire with the secret", false, false, "TRIAL_RETIRE " + kSecret, Kind::kRetire},
      {"retire with another secret", false, false, "TRIAL_RETIRE " + kOther, Kind::kNone},
      {"retire without a secret", false, false, "TRIAL_RETIRE", Kind::kNone},
      {"retire with trailing text", false, false, "TRIAL_RETIRE " + kSecret + " now", Kind::kNone},
      {"retire from a registered workspace", true, false, "TRIAL_RETIRE " + kSecret, Kind::kNone},
      {"removed with the secret", true, false, "PERSONAL_REMOVED " + kSecret, Kind::kRemoved},
      {"removed with another secret", true, false, "PERSONAL_REMOVED " + kOther, Kind::kNone},
      {"removed from a trial", false, false, "PERSONAL_REMOVED " + kSecret, Kind::kNone},
      {"notice", true, false, "PERSONAL_NOTICE " + kSecret + " backup", Kind::kNotice, "backup"},
      {"notice of every kind: recovery", true, false, "PERSONAL_NOTICE " + kSecret + " recovery",
       Kind::kNotice, "recovery"},
      {"notice of an unknown kind", true, false, "PERSONAL_NOTICE " + kSecret + " party",
       Kind::kNone},
      {"notice with another secret", true, false, "PERSONAL_NOTICE " + kOther + " backup",
       Kind::kNone},
      {"notice from a trial", false, false, "PERSONAL_NOTICE " + kSecret + " backup", Kind::kNone},
      {"the secret with another verb", true, false, "PERSONAL_NOTE " + kSecret + " backup",
       Kind::kNone},
      {"receipt", true, false, "PERSONAL_RECEIPT " + kSecret + " 1765000000 1764990000",
       Kind::kReceipt, "", 1765000000, 1764990000},
      {"receipt with negative numbers", true, false, "PERSONAL_RECEIPT " + kSecret + " -5 -6",
       Kind::kReceipt, "", -5, -6},
      {"receipt with three numbers", true, false, "PERSONAL_RECEIPT " + kSecret + " 1 2 3",
       Kind::kNone},
      {"receipt with one number", true, false, "PERSONAL_RECEIPT " + kSecret + " 1", Kind::kNone},
      {"receipt with two spaces", true, false, "PERSONAL_RECEIPT " + kSecret + " 1  2",
       Kind::kNone},
      {"receipt beyond 64 bits", true, false,
       "PERSONAL_RECEIPT " + kSecret + " 99999999999999999999 1", Kind::kNone},
      {"receipt with another secret", true, false, "PERSONAL_RECEIPT " + kOther + " 1 2",
       Kind::kNone},
      {"unlock failure while unlocking", true, true, "UNLOCK_FAILED pin_incorrect",
       Kind::kUnlockFailed,
       "Check the app PIN for this school account and try again in one minute."},
      {"unlock failure from a plain serve", true, false, "UNLOCK_FAILED pin_incorrect",
       Kind::kNone},
      {"unknown line", false, false, "Starting development server", Kind::kNone},
      {"case differs", false, false, "ready " + kHost + ":8123", Kind::kNone},
  };
  for (const auto& c : cases) {
    // Filled by position, so this depends on the member order of ControlContext. Secret and host
    // are both strings, and swapping them would still compile.
    const ControlContext context{kSecret, kHost, c.registered, c.unlocking};
    const ControlEffect effect = read_control_line(context, c.line);
    // All four fields are compared for each row, with the row's name in the message, and EXPECT
    // lets the remaining rows run after a failure.
    EXPECT_EQ(describe(effect.kind), describe(c.kind)) << c.name;
    EXPECT_EQ(effect.text, c.text) << c.name;
    EXPECT_EQ(effect.lease, c.lease) << c.name;
    EXPECT_EQ(effect.synced, c.synced) << c.name;
  }
}

// The sentences are written out again here instead of being read from the table under test, so a
// changed wording must be changed in both places.
TEST(ControlLines, UnlockCodesGiveTheirSentences) {
  // The last three rows hold the exact-match rule: a trailing space, capital letters or an empty
  // code each lead to the general sentence.
  const std::vector<std::pair<std::string, std::string>> cases = {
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
      {"pin_incorrect ",
       "Your school could not be reached to renew access. Try again when connected."},
      {"PIN_INCORRECT",
       "Your school could not be reached to renew access. Try again when connected."},
      {"", "Your school could not be reached to renew access. Try again when connected."},
  };
  // The quotes around the code make an empty code or a trailing space visible in a failure
  // message.
  for (const auto& [code, sentence] : cases)
    EXPECT_EQ(unlock_failure_message(code), sentence) << "'" << code << "'";
}

// The three fields are the tag and two numbers. The first number may equal the second but not
// exceed it, so 10 of 10 and 0 of 0 are progress and 11 of 10 is not.
TEST(ControlLines, MigrationProgressNeedsThreeFieldsInOrder) {
  struct Case {
    std::string line;
    // Empty when the line must not count as progress.
    std::optional<std::pair<int, int>> step;
  };
  // 2147483647 is the largest 32-bit value and must be read; 2147483648 is one more and must be
  // refused, not wrapped to a negative number. The row with two spaces after the tag fails because
  // the first number is then empty.
  const std::vector<Case> cases = {
      {"MIGRATION_PROGRESS 3 10", std::pair{3, 10}},
      {"MIGRATION_PROGRESS 0 0", std::pair{0, 0}},
      {"MIGRATION_PROGRESS 10 10", std::pair{10, 10}},
      {"MIGRATION_PROGRESS 2147483647 2147483647", std::pair{2147483647, 2147483647}},
      {"MIGRATION_PROGRESS 11 10", std::nullopt},
      {"MIGRATION_PROGRESS -1 10", std::nullopt},
      {"MIGRATION_PROGRESS 3", std::nullopt},
      {"MIGRATION_PROGRESS 3 10 12", std::nullopt},
      {"MIGRATION_PROGRESS  3 10", std::nullopt},
      {"MIGRATION_PROGRESS 3 2147483648", std::nullopt},
      {"MIGRATION_PROGRESS a b", std::nullopt},
      {"migration_progress 3 10", std::nullopt},
      {"Applying students.0001_initial... OK", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_migration_progress(c.line);
    // ASSERT and not EXPECT: if only one side held a value, the comparisons below would read an
    // empty optional, so the test stops at once.
    ASSERT_EQ(got.has_value(), c.step.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->completed, c.step->first) << c.line;
      EXPECT_EQ(got->total, c.step->second) << c.line;
    }
  }
}

// Runs error_line_text and both failure functions together, as a reader of standard error would
// use them.
TEST(ControlLines, ReadinessFailuresNameTheLastError) {
  struct Case {
    // Given in the order the backend writes them; both expected messages come from the same lines.
    std::vector<std::string> stderr_lines;
    std::string readiness;
    std::string unlock;
  };
  // The two long rows sit on either side of the length limit. In the first, the text before the
  // colon is 256 letters plus "Error", 261 bytes, so it is refused and the earlier ValueError
  // stays. In the second, exactly 256 letters are left once the spaces around them are trimmed, so
  // the name is kept.
  const std::vector<Case> cases = {
      {{},
       "The school portal failed its readiness check. ",
       "Update the school runtime and retry."},
      {{"Traceback (most recent call last):", "  File \"manage.py\", line 3",
        "django.db.utils.OperationalError: connection refused"},
       "The school portal failed its readiness check. django.db.utils.OperationalError",
       "django.db.utils.OperationalError"},
      {{"ModuleNotFoundError: No module named 'config'", "warning: slow start"},
       "The school portal failed its readiness check. ModuleNotFoundError",
       "ModuleNotFoundError"},
      {{"  RuntimeError: simulated crash  "},
       "The school portal failed its readiness check. RuntimeError",
       "RuntimeError"},
      {{"error: lower case is no error line"},
       "The school portal failed its readiness check. ",
       "Update the school runtime and retry."},
      {{"ValueError: first", std::string(kMaxErrorNameBytes, 'E') + "Error: too long a name"},
       "The school portal failed its readiness check. ValueError",
       "ValueError"},
      {{"  " + std::string(kMaxErrorNameBytes, 'E') + "  : Error: the longest name"},
       "The school portal failed its readiness check. " + std::string(kMaxErrorNameBytes, 'E'),
       std::string(kMaxErrorNameBytes, 'E')},
  };
  for (const auto& c : cases) {
    // Starts empty for each case, so no error carries over from the row before.
    std::optional<std::string> last;
    // A line that yields no text leaves the earlier name in place, so the traceback and warning
    // rows do not clear or replace an error.
    for (const auto& line : c.stderr_lines)
      if (auto text = error_line_text(line)) last = text;
    // With no error seen, the readiness message keeps its closing space and the unlock message
    // falls back to the advice to update the runtime.
    EXPECT_EQ(readiness_failure(last), c.readiness);
    EXPECT_EQ(unlock_failure(last), c.unlock);
  }
}

}  // namespace
}  // namespace qx::helper
