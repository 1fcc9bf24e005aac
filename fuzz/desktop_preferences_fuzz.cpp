// The desktop preferences reader both programs use, over text and over the file itself. Only
// the two documented forms with both booleans are read; anything else counts as absent.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/desktop_preferences.h"
#include "common/strict_json.h"
#include "fuzz/fuzz_check.h"

using namespace qx;
using namespace qx::fuzz;
namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
  static const fs::path made = [] {
    // Memory-backed when it can be: the file is written for every input.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path f = base / ("qx-fuzz-preferences-" + std::to_string(::getpid()));
    fs::create_directories(f);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folder(), ec);
    });
    return f;
  }();
  return made;
}

void write_file(std::string_view text) {
  std::ofstream out(folder() / kPreferencesFileName, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// What the reader must have seen in `text`, worked out from the strict JSON reader.
std::optional<Options> expected_from(std::string_view text) {
  auto value = parse_strict_json(text, kPreferencesLimit, "x");
  if (!value) return std::nullopt;
  if (value->is_array() && value->size() == 2 && (*value)[0].is_boolean() &&
      (*value)[1].is_boolean())
    return Options{(*value)[0].get<bool>(), (*value)[1].get<bool>()};
  if (value->is_object() && value->contains("tray") && value->contains("notifications") &&
      (*value)["tray"].is_boolean() && (*value)["notifications"].is_boolean())
    return Options{(*value)["tray"].get<bool>(), (*value)["notifications"].get<bool>()};
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = text_of(data, size);
  const auto options = deserialize_options(text);
  expect(options == expected_from(text), "only an object or pair holding both booleans is read");

  write_file(text);
  expect(read_preferences_file(folder()) == options, "the file reads as its text does");

  if (!options) return 0;
  expect(text.find('\0') == std::string_view::npos, "an accepted file is one whole JSON value");
  const std::string written = serialize_options(*options);
  expect(written.find_first_of(" \t\r\n") == std::string::npos, "the written form is compact");
  expect(deserialize_options(written) == options, "the written form reads back equal");

  // The size limit holds however little the file means: padding it past the limit refuses it.
  std::string padded(text);
  padded.append(kPreferencesLimit + 1 - std::min(padded.size(), kPreferencesLimit), ' ');
  expect(!deserialize_options(padded), "a file beyond the limit is refused");
  return 0;
}
