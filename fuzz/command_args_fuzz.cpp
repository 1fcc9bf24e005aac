// The command bridge's decoding of the arguments a page sends with a command.
#include <set>

#include "fuzz/fuzz_check.h"
#include "src/application/command_args.h"

using namespace qx;
using namespace qx::fuzz;

namespace {

struct Shape {
  const char* command;
  std::vector<ArgSpec> args;
};

// Every argument shape of the command table.
const std::vector<Shape>& shapes() {
  // The order matters to saved inputs, because the first byte picks by remainder: with five
  // shapes, 7 picks 7 % 5 = 2, continue_school_account. Adding or moving a shape changes what an
  // old input tests.
  static const std::vector<Shape> all = {
      {"desktop_storage", {}},
      {"prepare_local_workspace",
       {{"assisted", ArgType::kBool, true}, {"restore", ArgType::kBool, false}}},
      {"continue_school_account",
       {{"key", ArgType::kText, true},
        {"credential", ArgType::kText, false},
        {"newPin", ArgType::kText, false}}},
      {"standard_sign_in", {{"school", ArgType::kText, false}, {"account", ArgType::kText, false}}},
      {"open_school_link", {{"destination", ArgType::kText, true}}},
  };
  return all;
}

// Builds the full set of refusals for one shape. Each argument adds all three endings whatever its
// type, so membership settles the wording and the names quoted, not whether the cause fits.
std::set<std::string> sentences(const Shape& s) {
  const std::string c = s.command;
  std::set<std::string> out = {"invalid args for command `" + c + "`: expected an object"};
  for (const auto& a : s.args) {
    const std::string head = "invalid args `" + a.key + "` for command `" + c + "`: ";
    out.insert(head + "command " + c + " missing required key " + a.key);
    out.insert(head + "expected a boolean");
    out.insert(head + "expected a string");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Shape& shape = shapes()[data[0] % shapes().size()];
  const std::string json(text_of(data + 1, size - 1));
  auto decoded = decode_command_args(shape.command, shape.args, json);
  if (!decoded) {
    expect(sentences(shape).count(decoded.error()) == 1, "unknown refusal: " + decoded.error());
    return 0;
  }
  expect(json.find('\0') == std::string::npos, "accepted arguments are one whole JSON value");
  // With exceptions turned off, malformed text gives a discarded value, which is no object, so the
  // next check reports it.
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  expect(parsed.is_object(), "accepted arguments are an object");
  for (const auto& a : shape.args) {
    const auto it = parsed.find(a.key);
    // A null counts as not given: {"assisted":true,"restore":null} must decode with no value for
    // restore, while a null for assisted may not be accepted at all.
    const bool given = it != parsed.end() && !it->is_null();
    expect(given || !a.required, "a required argument is present");
    if (a.type == ArgType::kBool) {
      // If the decoder accepted a value of another type, get would throw here and end the run as
      // well.
      expect(decoded->flag(a.key) == (given ? std::optional<bool>(it->get<bool>()) : std::nullopt),
             "a flag reads as sent");
      expect(!decoded->text(a.key), "a flag is no text");
    } else {
      expect(decoded->text(a.key) ==
                 (given ? std::optional<std::string>(it->get<std::string>()) : std::nullopt),
             "a text reads as sent");
      expect(!decoded->flag(a.key), "a text is no flag");
    }
  }
  return 0;
}
