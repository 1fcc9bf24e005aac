// The session token in the claim reply's Set-Cookie header values (one per input line).
#include <vector>

#include "fuzz/fuzz_check.h"
#include "src/desktop_session/controller/browser_claim.h"

using namespace qx;
using namespace qx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = text_of(data, size);
  std::vector<std::string> values;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    values.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const auto token = session_cookie_from_set_cookie(values);
  if (!token) return 0;
  expect(token->find(';') == std::string::npos, "a cookie value ends at its first semicolon");
  for (unsigned char c : *token) expect(c == '\t' || (c >= 0x20 && c <= 0x7E), "printable value");
  // It is the first printable value's, and is found again in a header of its own.
  bool found = false;
  for (const auto& v : values) {
    if (v.starts_with("__Host-qx-desktop=" + *token)) {
      found = true;
      break;
    }
  }
  expect(found, "the token comes from a value of the session cookie");
  expect(session_cookie_from_set_cookie({"__Host-qx-desktop=" + *token + "; Path=/"}) == token,
         "the token reads back from its own header");
  return 0;
}
