/*
 * Checks the raw text first, then parses it with nlohmann's JSON library under a callback that
 * refuses repeated keys and deep nesting while parsing is still under way. The callback gets out
 * by throwing private types, which are caught here and become error sentences.
 */
#include "common/strict_json.h"

#include <set>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace qx {
namespace {

struct RepeatedKey {};
struct TooDeep {};

Error fault(std::string_view what, std::string_view problem) {
  return fail(std::string(what) + std::string(problem));
}

}  // namespace

Result<nlohmann::ordered_json> parse_strict_json(std::string_view text, std::size_t limit,
                                                 std::string_view what) {
  // Coming first, this bounds the work of the scans below.
  if (text.size() > limit) return fault(what, " is too large.");
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fault(what, " starts with a byte order mark.");
  if (!is_utf8(text)) return fault(what, " is not UTF-8 text.");
  // The parser takes a NUL byte for the end of the text and would ignore whatever follows;
  // valid JSON never holds one unescaped.
  if (text.find('\0') != std::string_view::npos) return fault(what, " is not valid JSON.");

  // One set of keys for each object still open, innermost last. A key is compared only within its
  // own object, so {"a":{"a":1}} passes and {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  std::size_t depth = 0;
  const auto track = [&](int, nlohmann::ordered_json::parse_event_t event,
                         nlohmann::ordered_json& parsed) {
    using Event = nlohmann::ordered_json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      // The 64th opening passes and the 65th throws, before the parser builds anything deeper.
      if (++depth > kMaxJsonDepth) throw TooDeep{};
    } else if (event == Event::object_end || event == Event::array_end) {
      --depth;
    }
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) throw RepeatedKey{};
    }
    // Returning false would make the parser drop the value.
    return true;
  };
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end(), track);
  } catch (const RepeatedKey&) {
    return fault(what, " repeats a key.");
  } catch (const TooDeep&) {
    return fault(what, " is nested too deeply.");
  } catch (const nlohmann::ordered_json::exception&) {
    return fault(what, " is not valid JSON.");
  }
}

}  // namespace qx
