// What the helper reads from the school backend's output: the control lines (honoured only
// with the run's secret, for their kind of workspace), migration progress and error lines.
// Whatever the helper takes from them it passes on as a line the desktop must read as meant.
#include "common/helper_protocol.h"
#include "common/utf8.h"
#include "fuzz/fuzz_check.h"
#include "helper/workspace/control_lines.h"
#include "src/private_runtime/relay_lines.h"

using namespace qx;
using namespace qx::helper;
using namespace qx::fuzz;
using Kind = ControlEffect::Kind;

namespace {

// A run's secret and host as the helper makes them: lower-case hex.
const std::string kSecret = "0f1ea523e31d01c0254141b42fe3715125d047544f0ceb58c39d1500dff5a33a";
// Differs from kSecret in the first digit alone, so a comparison that skipped any part of the
// secret's start would show up.
const std::string kOtherSecret = "1f1d52de89d584b090ef907ea9b4f93c17785886f82d80086ab404ef6836a19e";
const std::string kHost = "qx-0123456789abcdef0123456789abcdef.localhost";
const std::string kGrant(64, 'c');

// Asks the helper's own function for each sentence, so new wording needs no change here, but a new
// code with its own sentence must be added to the list.
bool is_unlock_sentence(const std::string& text) {
  for (const char* code : {"handoff", "invalid_state", "pin_paused", "pin_cooldown",
                           "pin_incorrect", "device", "credential", "signin", "setup", ""})
    if (text == unlock_failure_message(code)) return true;
  return false;
}

// The desktop reads `line` back as `expected`.
void expect_desktop_reads(const protocol::HelperLine& line, std::string_view what) {
  const std::string written = protocol::write_line(line);
  auto back = protocol::read_line(written);
  expect(back.ok() && *back == line, what);
}

// Checks one effect against the line and context that gave it. Where the wording is fixed the line
// is rebuilt and compared whole; where numbers are involved the effect is written plainly and read
// again. What goes on to the desktop is also passed through the protocol's writer and reader.
void check_effect(const ControlContext& context, std::string_view line, const ControlEffect& e) {
  // The leading space is part of the tag, so keyword and tag join directly, as in "TRIAL_RETIRE" +
  // tagged.
  const std::string tagged = " " + kSecret;
  switch (e.kind) {
    case Kind::kNone:
      expect(e.text.empty() && e.lease == 0 && e.synced == 0, "no effect carries nothing");
      return;
    case Kind::kUnlockFailed:
      expect(context.unlocking && line.starts_with("UNLOCK_FAILED "),
             "an unlock failure only while unlocking");
      expect(is_unlock_sentence(e.text), "an unlock failure is one of the known sentences");
      return;
    case Kind::kNotice:
      expect(context.registered, "a notice only for a registered workspace");
      // Equality with the rebuilt line means that nothing may follow the kind, not even a space.
      expect(line == "PERSONAL_NOTICE" + tagged + " " + e.text, "a notice is the whole line");
      expect(protocol::is_notification_kind(e.text), "a notice is one the desktop shows");
      expect_desktop_reads(protocol::NoticeLine{e.text}, "the desktop reads the notice");
      return;
    case Kind::kReceipt: {
      expect(context.registered, "a receipt only for a registered workspace");
      // Only the start is compared, which leaves open how the two numbers were spelt; the plain
      // form below, such as lease 7 and synced 3 written "7 3", must give the same values.
      expect(line.starts_with("PERSONAL_RECEIPT" + tagged + " "), "a receipt carries the secret");
      const std::string plain = "PERSONAL_RECEIPT" + tagged + " " + std::to_string(e.lease) + " " +
                                std::to_string(e.synced);
      const ControlEffect again = read_control_line(context, plain);
      expect(again.kind == Kind::kReceipt && again.lease == e.lease && again.synced == e.synced,
             "a receipt written plainly reads the same");
      expect_desktop_reads(protocol::ReceiptLine{e.lease, e.synced},
                           "the desktop reads the receipt");
      return;
    }
    case Kind::kRemoved:
      expect(context.registered && line == "PERSONAL_REMOVED" + tagged,
             "removal is the whole line, for a registered workspace");
      return;
    case Kind::kRetire:
      expect(!context.registered && line == "TRIAL_RETIRE" + tagged,
             "retirement is the whole line, for a trial");
      return;
    case Kind::kReady: {
      // A registered workspace must announce itself with the longer prefix; a bare "READY "
      // followed by the host counts only for a trial.
      const std::string prefix = context.registered ? "READY PERSONAL " : "READY ";
      expect(line.starts_with(prefix + kHost + ":"), "ready names the run's host");
      // The position is capped because substr throws when it lies past the end. A text shorter
      // than the host gives an empty port and then fails the next check with a proper reason.
      const std::string port_text = e.text.substr(std::min(e.text.size(), kHost.size() + 1));
      expect(e.text == kHost + ":" + port_text, "ready gives the run's host");
      // Settles the form before stoi runs: one to five digits can neither make it throw nor
      // overflow an int. "08080" fails on its leading zero, while "65536" passes here and is
      // stopped by the range check.
      const bool plain = !port_text.empty() && port_text.size() <= 5 && port_text[0] != '0' &&
                         port_text.find_first_not_of("0123456789") == std::string::npos;
      // Zero stands for a badly formed port and falls below the range checked next.
      const int port = plain ? std::stoi(port_text) : 0;
      expect(port >= 1 && port <= 65535 && std::to_string(port) == port_text,
             "ready gives a port from 1 to 65535, written plainly");
      const ControlEffect again = read_control_line(context, prefix + e.text);
      expect(again.kind == Kind::kReady && again.text == e.text,
             "ready written plainly reads same");
      // Puts the accepted host and port into a full address, so the protocol is tried with the
      // text the backend's line really gave.
      const protocol::ReadyLine ready{"http://" + e.text + "/_desktop/" + kGrant, 5432, 4242};
      expect_desktop_reads(ready, "the desktop reads the ready line");
      // The scheme's own port drops out of a parsed address; the backend, an unprivileged
      // process, never listens there.
      if (port != 80) {
        auto value = parse_helper_line(protocol::write_line(ready));
        expect(value.has_value() && line_facts(*value).ready_form,
               "the desktop takes the ready address as one");
      }
      return;
    }
  }
  // Every case above returns, so this is reached only by a kind the switch does not list. A new
  // kind needs its own case here and in the switch on effect.kind below.
  broken("an effect of no known kind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The helper's stream reader hands over lines without their line end.
  const std::string_view line = text_of(data + 1, size - 1);

  // Bit 0 of the first byte means registered and bit 1 means unlocking, so 0 to 3 cover all four
  // combinations and the higher bits are ignored.
  const ControlContext context{kSecret, kHost, (data[0] & 1) != 0, (data[0] & 2) != 0};
  const ControlEffect effect = read_control_line(context, line);
  check_effect(context, line, effect);

  // Another run's secret opens nothing; lines without a secret mean the same under it.
  const ControlContext other{kOtherSecret, kHost, context.registered, context.unlocking};
  const ControlEffect under_other = read_control_line(other, line);
  // Sorts the kinds by whether their line carries the secret: four must vanish under the other
  // secret, and two must come out the same.
  switch (effect.kind) {
    case Kind::kNotice:
    case Kind::kReceipt:
    case Kind::kRemoved:
    case Kind::kRetire:
      expect(under_other.kind == Kind::kNone, "another run's secret is never honoured");
      break;
    case Kind::kUnlockFailed:
    case Kind::kReady:
      expect(under_other.kind == effect.kind && under_other.text == effect.text,
             "a line without a secret means the same to every run");
      break;
    case Kind::kNone:
      // Other kinds are allowed here, because the line may happen to carry the other secret and so
      // take effect only in that second reading.
      expect(under_other.kind != Kind::kUnlockFailed && under_other.kind != Kind::kReady,
             "a line without a secret means the same to every run");
      break;
  }

  if (auto step = read_migration_progress(line)) {
    expect(line.starts_with("MIGRATION_PROGRESS "), "progress only from its own line");
    expect(step->completed >= 0 && step->completed <= step->total, "0 <= completed <= total");
    // Rebuilt from the numbers alone, so whatever else the original line held cannot have shaped
    // the result.
    const std::string plain =
        "MIGRATION_PROGRESS " + std::to_string(step->completed) + " " + std::to_string(step->total);
    auto again = read_migration_progress(plain);
    expect(again && again->completed == step->completed && again->total == step->total,
           "progress written plainly reads the same");
    expect_desktop_reads(protocol::MigrationStepLine{step->completed, step->total},
                         "the desktop reads the migration step");
  }

  const auto name = error_line_text(line);
  if (line.find("Error:") == std::string_view::npos)
    expect(!name, "only a line holding \"Error:\" names an error");
  if (name) {
    expect(name->size() <= kMaxErrorNameBytes && name->find(':') == std::string::npos &&
               line.find(*name) != std::string_view::npos,
           "an error name is a short part of the line before its colon");
    // Both sentences are tried, since the name comes from arbitrary bytes and either one may carry
    // it to the desktop.
    for (const std::string& failure : {readiness_failure(name), unlock_failure(name)}) {
      const std::string written = protocol::write_line(protocol::ErrorLine{failure});
      auto back = protocol::read_line(written);
      expect(back.ok() && std::holds_alternative<protocol::ErrorLine>(*back),
             "the desktop reads the failure that names the error");
      // The name may hold bytes that are not UTF-8. The line must still read back as an error
      // then, but the exact text is asked for only when the failure is valid UTF-8.
      if (is_utf8(failure))
        expect(std::get<protocol::ErrorLine>(*back).detail == failure, "the failure as written");
    }
  }
  return 0;
}
