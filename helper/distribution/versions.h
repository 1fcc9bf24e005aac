// Version texts of catalogs and desktop releases: two to four dot-separated decimal numbers,
// optionally followed by a hyphen and a pre-release label ("2.1.0-beta.3").
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qx::helper {

// Compared number by number; a missing number orders before any present one (2.0 < 2.0.0).
struct Version {
  std::vector<std::uint64_t> numbers;
  auto operator<=>(const Version&) const = default;
};

Result<Version> parse_version(std::string_view text);
// The part before the first hyphen, as a version.
Result<Version> CoreVersion(std::string_view text);
// lower <= core(current) < upper; false when a bound is missing or does not parse.
bool VersionInRange(std::string_view current, std::string_view lower, std::string_view upper);
// Whether the offered version is newer than the installed one (release beats pre-release;
// between pre-releases the number after the last full stop decides).
bool Newer(std::string_view offered, std::string_view installed);
// The installed desktop version: QX_DESKTOP_VERSION, or the built-in default.
std::string Current();

}  // namespace qx::helper
