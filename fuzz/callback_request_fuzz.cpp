// The loopback listener's judgement of one request from the browser.
#include "common/form_urlencoded.h"
#include "common/utf8.h"
#include "fuzz/fuzz_check.h"
#include "src/browser_auth/callback_request.h"

using namespace qx;
using namespace qx::fuzz;

namespace {
constexpr std::string_view kState = "Zm9vYmFyYmF6cXV4MDEyMzQ1Njc4OWFiY2RlZmdoaWo";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request = text_of(data, size);
  auto code = judge_callback_request(request, kState);
  if (!code) return 0;
  // The request line is split at white space, so white space may stand before the method.
  const auto words = split_unicode_space(request.substr(0, request.find('\n')));
  expect(!words.empty() && words[0] == "GET", "only a GET is accepted");
  expect(code->size() >= 32 && code->size() <= 128 && !contains_non_token_byte(*code),
         "an accepted code is 32 to 128 token bytes");
  // The same code in the plainest request is accepted the same.
  const std::string plain = "GET /desktop/callback?state=" + form_encode(kState) +
                            "&code=" + form_encode(*code) + " HTTP/1.1\r\n\r\n";
  expect(judge_callback_request(plain, kState) == code, "the plain request gives the same code");
  expect(!judge_callback_request(request, "another-state-0123456789abcdefghijklmnopq"),
         "another sign-in's state is refused");
  return 0;
}
