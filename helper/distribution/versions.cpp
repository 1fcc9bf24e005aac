/*
 * Parses dotted version texts into lists of numbers and answers range and newer-than questions
 * from them. Text that does not parse is a failure in the two parsing functions but plain false in
 * the two comparing ones, so it neither lies in a range nor counts as newer. Labels are cut off
 * before parsing and matter only between versions with equal numbers.
 */
#include "helper/distribution/versions.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "common/helper_protocol.h"

namespace qx::helper {
namespace {

constexpr char kNotAVersion[] = "A catalog version is not a version number.";

// The whole number after the last full stop of a pre-release; 0 when there is none.
std::uint64_t prerelease_number(std::string_view text) {
  // The caller passes the whole version: "2.1.0-beta.3" gives 3, while "2.1.0-beta" leaves the
  // tail "0-beta", which is not all digits and gives 0.
  const auto dot = text.rfind('.');
  const std::string_view tail = dot == std::string_view::npos ? text : text.substr(dot + 1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), value);
  if (ec != std::errc() || end != tail.data() + tail.size()) return 0;
  return value;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  Version version;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first non-digit, so the end check refuses "1a"; the empty check
    // refuses "2..1" and "2.1."; a number beyond 64 bits sets ec.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size())
      return fail(kNotAVersion);
    version.numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (version.numbers.size() < 2 || version.numbers.size() > 4) return fail(kNotAVersion);
  return version;
}

Result<Version> CoreVersion(std::string_view text) {
  return parse_version(text.substr(0, text.find('-')));
}

bool VersionInRange(std::string_view current, std::string_view lower, std::string_view upper) {
  auto low = parse_version(lower);
  auto high = parse_version(upper);
  auto core = CoreVersion(current);
  if (!low || !high || !core) return false;
  // The label plays no part here: 2.1.0-beta.3 lies within 2.1.0 to 2.2.0.
  return *low <= *core && *core < *high;
}

bool Newer(std::string_view offered, std::string_view installed) {
  auto a = CoreVersion(offered);
  auto b = CoreVersion(installed);
  if (!a || !b) return false;
  if (*a != *b) return *a > *b;
  const bool offered_pre = offered.find('-') != std::string_view::npos;
  const bool installed_pre = installed.find('-') != std::string_view::npos;
  // With equal numbers, 2.1.0 is newer than 2.1.0-beta.3 but not than itself.
  if (!offered_pre) return installed_pre;
  if (!installed_pre) return false;
  return prerelease_number(offered) > prerelease_number(installed);
}

std::string Current() {
  const char* value = std::getenv(protocol::kDesktopVersionVariable);
  return value ? std::string(value) : std::string(protocol::kDefaultDesktopVersion);
}

}  // namespace qx::helper
