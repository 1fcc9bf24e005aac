// The signed component catalog's reader and rules, as they run on verified bytes.
#include "common/strict_json.h"
#include "fuzz/fuzz_check.h"
#include "helper/distribution/catalog.h"
#include "helper/distribution/versions.h"

using namespace qx;
using namespace qx::helper;
using namespace qx::fuzz;

namespace {

// A fixed time instead of the clock, so that an input gets the same verdict on expiry whenever it
// is run again.
constexpr std::int64_t kNow = 1800000000;  // early 2027
const char* const kChannels[] = {"stable", "beta", "development"};

void expect_catalog_refusal(const std::string& e) {
  expect_known(e, {kInvalidCatalog, kIncompatible, kNotesTooLong, kInvalidDesktopPackage,
                   kIncompleteSet, kInvalidComponent, kUnsafePath, kUnexpectedFile,
                   "The component catalog holds a value of the wrong type.",
                   "The catalog's expiry is not a date and time.",
                   "A catalog version is not a version number."});
}

}  // namespace

// The first byte sets the conditions and the rest is the catalog text: a first byte of 5 gives
// channel 5 % 3 = 2, "development", and, since 5 & 4 is not zero, installed = true. The text then
// goes through parser, reader and rules in that order, and a refusal at any step ends the run once
// its sentence is known.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const char* channel = kChannels[data[0] % 3];
  const bool installed = (data[0] & 4) != 0;
  const std::string_view text = text_of(data + 1, size - 1);
  auto json = parse_strict_json(text, 1 << 20, "The component catalog");
  if (!json) {
    // The label must match the one given to the parser, because the check strips it from the front
    // of the sentence.
    expect(is_strict_json_refusal(json.error(), "The component catalog"), "JSON refusal");
    return 0;
  }
  auto catalog = catalog_from_json(*json);
  if (!catalog) {
    expect_catalog_refusal(catalog.error());
    return 0;
  }
  auto valid = validate_catalog(*catalog, channel, installed, kNow);
  if (!valid) {
    expect_catalog_refusal(valid.error());
    return 0;
  }
  expect(catalog->channel == channel, "the catalog is for the channel");
  for (auto name : kComponentNames) {
    const Package& p = catalog->component(name);
    // Must come before the loop, which dereferences files.
    expect(p.files && !p.files->empty(), "a component lists its files");
    for (const Entry& e : *p.files)
      expect(Relative(e.path) && Allowed(name, e.path) && is_upper_sha256(e.sha256) && e.bytes >= 0,
             "every file passed the rules");
    expect(parse_version(p.version).ok(), "a component's version parses");
  }
  // With equal versions on both sides this is the boundary case: the floor must admit the same
  // catalog again.
  expect(CheckFloor(*catalog, *catalog).ok(), "a catalog is no rollback of itself");
  return 0;
}
