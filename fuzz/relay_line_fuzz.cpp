// The desktop relay's reading of one helper line: what it parses, the facts it acts on, and
// the page script it builds. Every line the helper's own reader accepts must mean the same here.
#include "common/helper_protocol.h"
#include "fuzz/fuzz_check.h"
#include "src/private_runtime/relay_lines.h"

using namespace qx;
using namespace qx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = text_of(data, size);
  auto value = parse_helper_line(text);
  auto strict = protocol::read_line(text);
  if (strict && !text.ends_with('\n')) {
    expect(value.has_value(), "the relay reads every line the protocol reader accepts");
    const LineFacts facts = line_facts(*value);
    if (auto* r = std::get_if<protocol::ReceiptLine>(&*strict)) {
      expect(facts.lease == (r->lease >= 0 ? std::optional<std::int64_t>(r->lease) : std::nullopt),
             "lease as sent");
      expect(
          facts.synced == (r->synced >= 0 ? std::optional<std::int64_t>(r->synced) : std::nullopt),
          "synced as sent");
    }
    if (std::holds_alternative<protocol::RemovalLine>(*strict)) expect(facts.removal, "removal");
    if (auto* n = std::get_if<protocol::NoticeLine>(&*strict))
      expect(facts.notice == n->notice, "notice as sent");
    if (auto* r = std::get_if<protocol::ReadyLine>(&*strict))
      expect(facts.stage == "Ready" && facts.candidate.has_value() == parse_url(r->url).has_value(),
             "ready line's address");
  }
  if (!value) return 0;
  expect(text.find('\0') == std::string_view::npos, "an accepted line is one whole JSON value");
  const LineFacts facts = line_facts(*value);
  if (facts.ready_form)
    expect(facts.candidate && facts.candidate->scheme == "http" && facts.candidate->port,
           "a ready address is http with a port");
  // Each receipt time stands alone: the relay acts only when both are there.
  expect(facts.lease.value_or(0) >= 0 && facts.synced.value_or(0) >= 0, "receipt facts");
  // The script is evaluated in the page, never placed in markup: what matters is that it is one
  // call whose argument is exactly the progress record as JSON.
  const std::string script = progress_script(*value);
  constexpr std::string_view head =
      "window.dispatchEvent(new CustomEvent('personal-workspace-progress',{detail:";
  constexpr std::string_view tail = "}));";
  expect(
      script.starts_with(head) && script.ends_with(tail) && script.find('\n') == std::string::npos,
      "the progress script is one call with a JSON detail");
  const auto detail = workspace_progress(*value);
  const auto sent = nlohmann::json::parse(
      script.substr(head.size(), script.size() - head.size() - tail.size()), nullptr, false);
  expect(!sent.is_discarded() && sent == detail, "the script's detail is the progress record");
  expect(detail["done"].is_number_integer() && detail["total"].is_number_integer() &&
             detail["done"].get<std::int64_t>() >= 0 && detail["total"].get<std::int64_t>() >= 0,
         "progress counts are non-negative integers");
  return 0;
}
