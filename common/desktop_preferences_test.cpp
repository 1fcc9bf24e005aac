/*
 * Pins down which texts count as a preferences record, what the writer produces, and when the file
 * on disk is read at all. The first tests work on strings alone; the file tests use a temporary
 * folder and keep the content valid in the link and size cases, so that a refusal there can only
 * come from how the file is stored.
 */
#include "common/desktop_preferences.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Both programs read the file through this one reader; each row is what either sees.
TEST(DesktopPreferences, AcceptsOnlyTheTwoFormsWithBothBooleans) {
  // `text` is a std::string so that the row with a NUL byte keeps that byte; a C string would end
  // before it and look like a valid array.
  struct Case {
    const char* why;
    std::string text;
    std::optional<Options> read;  // empty: refused, the defaults stand in
  } cases[] = {
      {"the written form", R"({"tray":true,"notifications":false})", Options{true, false}},
      {"keys in any order, others skipped whatever their values",
       R"({"notifications":false,"tray":true,"theme":"dark"})", Options{true, false}},
      {"JSON whitespace around and inside",
       " \t\r\n{ \"tray\" : false ,\n\"notifications\":true}\n", Options{false, true}},
      {"the array form", "[true,false]", Options{true, false}},
      {"the array form, both on", " [ true , true ] ", Options{true, true}},
      {"a byte order mark", "\xEF\xBB\xBF{\"tray\":true,\"notifications\":true}", std::nullopt},
      {"a repeated key", R"({"tray":true,"tray":false,"notifications":true})", std::nullopt},
      {"a repeated skipped key", R"({"tray":true,"notifications":true,"x":1,"x":2})", std::nullopt},
      {"a missing key", R"({"tray":true})", std::nullopt},
      {"an empty object", "{}", std::nullopt},
      {"a number for a boolean", R"({"tray":1,"notifications":true})", std::nullopt},
      {"text for a boolean", R"({"tray":"true","notifications":true})", std::nullopt},
      {"null for a boolean", R"({"tray":true,"notifications":null})", std::nullopt},
      {"keys differing in case", R"({"Tray":true,"notifications":true})", std::nullopt},
      {"an array of one", "[true]", std::nullopt},
      {"an array of three", "[true,false,true]", std::nullopt},
      {"an array with a number", "[true,0]", std::nullopt},
      {"text after the value", R"({"tray":true,"notifications":true}x)", std::nullopt},
      {"a second value", "[true,true][true,true]", std::nullopt},
      {"a form feed is not JSON whitespace", "\f[true,true]", std::nullopt},
      {"a NUL byte after the value", "[true,true]\0"s, std::nullopt},
      {"a bare boolean", "true", std::nullopt},
      {"empty", "", std::nullopt},
      {"not JSON", "tray=true", std::nullopt},
  };
  // `why` is printed on a failure, naming the row that broke.
  for (const auto& c : cases) EXPECT_EQ(deserialize_options(c.text), c.read) << c.why;
}

// Goes through all four combinations, then fixes the exact bytes and the defaults. The extra
// parentheses around the last Options keep the macro from splitting its arguments at the comma
// inside the braces.
TEST(DesktopPreferences, WritesTheCompactFormThatReadsBack) {
  for (bool tray : {false, true})
    for (bool notifications : {false, true}) {
      const Options options{tray, notifications};
      EXPECT_EQ(deserialize_options(serialize_options(options)), options);
    }
  EXPECT_EQ(serialize_options({true, false}), R"({"tray":true,"notifications":false})");
  EXPECT_EQ(Options{}, (Options{false, true}));
}

// Gives each test a new folder under /tmp with an empty "Desktop" inside, and removes it
// afterwards.
class PreferencesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/qx-prefs-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "Desktop");
  }
  void TearDown() override {
    ::chmod((root_ / "Desktop" / kPreferencesFileName).c_str(), 0600);
    fs::remove_all(root_);
  }
  void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
  fs::path root_;
};

TEST_F(PreferencesFile, IsReadOnlyWhenPlainAndReachedWithoutLinks) {
  const fs::path folder = root_ / "Desktop";
  EXPECT_EQ(read_preferences_file(folder), std::nullopt);  // absent
  write(folder / kPreferencesFileName, R"({"tray":true,"notifications":false})");
  EXPECT_EQ(read_preferences_file(folder), (Options{true, false}));

  // A link at the file, or at the folder, is never followed.
  write(root_ / "elsewhere.json", R"({"tray":true,"notifications":true})");
  // The plain file has to go first, as a link cannot be created over an existing name.
  fs::remove(folder / kPreferencesFileName);
  fs::create_symlink(root_ / "elsewhere.json", folder / kPreferencesFileName);
  EXPECT_EQ(read_preferences_file(folder), std::nullopt);
  fs::remove(folder / kPreferencesFileName);
  fs::create_directories(root_ / "real");
  // This file is itself valid and differs from the defaults, so an empty result below comes from
  // the linked folder and not from the content.
  write(root_ / "real" / kPreferencesFileName, R"({"tray":true,"notifications":true})");
  fs::create_symlink(root_ / "real", root_ / "linked");
  EXPECT_EQ(read_preferences_file(root_ / "linked"), std::nullopt);

  // A folder in the file's place, and a file too large to be the record.
  fs::create_directories(folder / kPreferencesFileName);
  EXPECT_EQ(read_preferences_file(folder), std::nullopt);
  // The folder is empty, so a plain remove is enough to free the name for the next case.
  fs::remove(folder / kPreferencesFileName);
  // The array takes 11 bytes and the spaces fill the whole limit, so the file is 11 bytes too
  // large. Trailing spaces are allowed in the record, which leaves the size as the only reason to
  // refuse it.
  write(folder / kPreferencesFileName, "[true,true]" + std::string(kPreferencesLimit, ' '));
  EXPECT_EQ(read_preferences_file(folder), std::nullopt);
}

}  // namespace
}  // namespace qx
