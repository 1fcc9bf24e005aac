// The request line of mode `registered`, as the helper reads it from the desktop.
#include "common/helper_protocol.h"
#include "common/random_id.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "fuzz/fuzz_check.h"

using namespace qx;
using namespace qx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The helper's reader hands over the line without its line feed.
  std::string_view line = text_of(data, size);
  line = line.substr(0, line.find('\n'));
  auto request = protocol::read_registered_request(line);
  if (!request) {
    const std::string& e = request.error();
    if (!is_strict_json_refusal(e, "The workspace request"))
      expect_known(e, {"Missing registered workspace.", "Invalid unlock input.",
                       "Invalid registered workspace.",
                       "The workspace request must be a JSON object of text values."});
    return 0;
  }
  expect(is_uuid_text(request->workspace), "workspace is a GUID");
  std::string_view text = line;
  if (text.ends_with('\r')) text.remove_suffix(1);
  auto whole = parse_strict_json(text, 1 << 20, "x");
  expect(whole.ok() && whole->is_object(), "accepted line is one JSON object");
  expect(utf8_length(text) <= protocol::kMaxRequestCharacters, "length limit");

  // What the school backend receives is the object without the unlock input, in order.
  auto passed = parse_strict_json(request->passed_on, 1 << 20, "x");
  expect(passed.ok() && passed->is_object(), "passed-on text is a JSON object");
  expect(!passed->contains("unlock_input"), "unlock input never passed on");
  auto rest = *whole;
  rest.erase("unlock_input");
  expect(*passed == rest, "passed-on object is the request without the unlock input");
  if (request->unlock_input) {
    expect(whole->contains("unlock_input") &&
               (*whole)["unlock_input"].get<std::string>() == *request->unlock_input,
           "unlock input as sent");
    const auto n = utf8_length(*request->unlock_input);
    expect(n >= 1 && n <= protocol::kMaxUnlockCharacters, "unlock length limit");
  } else {
    expect(request->passed_on == text, "a request without unlock input is passed on unchanged");
  }

  // Written again by the desktop's writer, the request reads back the same.
  const std::string again = protocol::write_registered_request(*whole);
  auto back =
      protocol::read_registered_request(std::string_view(again).substr(0, again.size() - 1));
  expect(back.ok() && back->workspace == request->workspace &&
             back->unlock_input == request->unlock_input,
         "re-serialised request reads back equal");
  return 0;
}
