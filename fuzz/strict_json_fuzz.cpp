// The strict JSON reader.
#include "common/strict_json.h"
#include "common/utf8.h"
#include "fuzz/fuzz_check.h"

using namespace qx;
using namespace qx::fuzz;

namespace {
constexpr std::size_t kLimit = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = text_of(data, size);
  auto value = parse_strict_json(text, kLimit, "The text");
  // Refusals are matched against the name the reader was given, so both calls must use the same
  // one.
  if (!value) {
    expect(is_strict_json_refusal(value.error(), "The text"), "refusal is a known sentence");
    return 0;
  }
  expect(text.size() <= kLimit, "size limit");
  expect(is_utf8(text) && text.find('\0') == std::string_view::npos &&
             !text.starts_with("\xEF\xBB\xBF"),
         "accepted text is UTF-8 without NUL or byte order mark");
  // Written compactly, the value reads back equal, keys in the same order.
  const std::string written = value->dump();
  // The limit is the written text's own length, since writing can make a value longer than its
  // input: 1e5 comes back as 100000.0, so kLimit could refuse it.
  auto back = parse_strict_json(written, written.size(), "The text");
  expect(back.ok(), "a re-serialised value reads back");
  expect(*back == *value, "a re-serialised value reads back equal");
  // Equal values may still be written differently, as 1 and 1.0 are, so the texts are compared
  // too.
  expect(back->dump() == written, "writing is stable");
  return 0;
}
