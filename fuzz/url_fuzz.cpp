// The one URL parser of the program.
#include "common/url.h"
#include "fuzz/fuzz_check.h"

using namespace qx;
using namespace qx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = text_of(data, size);
  auto url = parse_url(text);
  if (!url) return 0;
  expect(text.find('\0') == std::string_view::npos, "an accepted URL holds no NUL");
  expect(!url->scheme.empty() && !url->host.empty() && url->path.starts_with("/"),
         "scheme, host and path are present");
  for (char c : url->scheme) expect(!(c >= 'A' && c <= 'Z'), "the scheme is lower case");
  // The high bit is tested because char may be signed, and a comparison with 0x7F would then miss
  // such bytes.
  for (char c : url->host) expect((c & 0x80) == 0, "the host is ASCII");
  // Port 443 is checked for https only: it must be left unset there, while http may keep it.
  expect(url->port != std::optional<std::uint16_t>(443) || url->scheme != "https",
         "a default port is not kept");
  // The rebuilt address means the same: parsing it again gives the same parts.
  auto again = parse_url(url->href);
  expect(again.has_value(), "the rebuilt address parses");
  expect(again->origin() == url->origin(), "the rebuilt address has the same origin");
  expect(again->href == url->href, "rebuilding is stable");
  // The input may have held credentials; href must be written without them, so the second parse
  // finds none.
  expect(!again->has_userinfo, "credentials are dropped");
  // The origin is a complete address without a path, and must go through the same parser
  // unchanged.
  auto origin = parse_url(url->origin());
  expect(origin && origin->origin() == url->origin(), "an origin reads back as itself");
  return 0;
}
