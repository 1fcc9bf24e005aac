/*
 * Sorts the text typed for a school into three kinds and resolves the portal kind over the
 * network. classify_school_text is pure string work; its kPortalHost text is what
 * find_school_origin is meant to send to the central origin. The origin in the reply is returned
 * as received, so recognising it is left to the caller.
 */
#include "src/desktop_session/controller/school_address.h"

#include "common/utf8.h"
#include "config/build_settings.h"

namespace qx {
namespace {

// The longest host name DNS allows in its written form.
constexpr std::size_t kMaxHostBytes = 253;

}  // namespace

bool contains_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes above 0x7F would be negative where char is signed, and the test
    // below would take every non-ASCII letter for a control character.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are the two bytes C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Result<SchoolChoice> classify_school_text(std::optional<std::string_view> school) {
  std::string text(trim_unicode_space(school.value_or("")));
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');

  if (text.empty()) return SchoolChoice{SchoolChoice::Kind::kCentral, {}};
  if (is_dns_label(text)) return SchoolChoice{SchoolChoice::Kind::kCode, text};
  const std::string suffix = std::string(".") + build::kSchoolDomain;
  // The strict size test leaves at least one byte for the label. A text such as "a.b" plus the
  // suffix gives the label "a.b", which is no DNS label, so the whole text goes on to the portal
  // rules.
  if (text.size() > suffix.size() && text.ends_with(suffix)) {
    const std::string label = text.substr(0, text.size() - suffix.size());
    if (is_dns_label(label)) return SchoolChoice{SchoolChoice::Kind::kCode, label};
  }
  if (text.size() > kMaxHostBytes || contains_control_char(text) ||
      text.find_first_of("/@:") != std::string::npos)
    return fail(kEnterSchoolCodeOrHost);
  return SchoolChoice{SchoolChoice::Kind::kPortalHost, text};
}

asio::awaitable<Result<std::string>> find_school_origin(std::string host,
                                                        http::ClientSettings client,
                                                        http::CancelFlag cancel) {
  // Built outside the await: the compiler cannot keep a braced list alive across it.
  nlohmann::json request{{"domain", host}};
  auto reply = co_await school_request(build::kCentralOrigin, std::string(kFindSchoolPath),
                                       std::nullopt, std::move(request), client, std::move(cancel));
  if (!reply) co_return std::move(reply).take_error();
  if (!is_success_status(reply->status)) co_return fail(kNoVerifiedPortal);
  const auto body = read_json_body(*reply);
  if (!body) co_return fail(kInvalidDiscoveryResponse);
  // The payload is a reference into `body`, which therefore has to stay alive until the origin is
  // copied out.
  const auto& payload = reply_payload(*body);
  if (!payload.is_object()) co_return fail(kInvalidDiscoveryResponse);
  const auto origin = payload.find("origin");
  if (origin == payload.end() || !origin->is_string()) co_return fail(kInvalidDiscoveryResponse);
  co_return origin->get<std::string>();
}

}  // namespace qx
