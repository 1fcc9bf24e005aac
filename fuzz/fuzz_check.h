// What every harness shares: a broken contract aborts with its reason (libFuzzer then keeps
// the input as a crash), and the checks that a refusal is one of the parser's own sentences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qx::fuzz {

[[noreturn]] inline void broken(std::string_view what) {
  std::fprintf(stderr, "contract broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void expect(bool holds, std::string_view what) {
  if (!holds) broken(what);
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The refusal is exactly one of `known`: so it never quotes the input back.
inline void expect_known(std::string_view sentence, std::initializer_list<std::string_view> known) {
  for (std::string_view k : known)
    if (sentence == k) return;
  broken("unknown refusal: " + std::string(sentence));
}

// The strict JSON reader's sentences for `what`.
inline bool is_strict_json_refusal(std::string_view sentence, std::string_view what) {
  if (!sentence.starts_with(what)) return false;
  const std::string_view rest = sentence.substr(what.size());
  return rest == " is too large." || rest == " starts with a byte order mark." ||
         rest == " is not UTF-8 text." || rest == " is not valid JSON." ||
         rest == " repeats a key.";
}

}  // namespace qx::fuzz
