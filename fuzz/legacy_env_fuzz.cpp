// The earlier installation's configuration file (.env) over arbitrary bytes, as text and as the
// file the installation review reads. A file is accepted whole or not at all; every accepted
// value keeps its rule, reads back unchanged, and the byte-order marks change nothing.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/utf8.h"
#include "fuzz/fuzz_check.h"
#include "helper/legacy/legacy_config.h"
#include "helper/legacy/legacy_inspect.h"

using namespace qx;
using namespace qx::fuzz;
using namespace qx::helper;
namespace fs = std::filesystem;

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

const LegacyMachine& machine() {
  // Kept for the whole run (never destroyed), so that the exit handler can still remove it.
  static const LegacyMachine* made = [] {
    // Memory-backed when it can be: the file is written for every input.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path top = base / ("qx-fuzz-legacy-env-" + std::to_string(::getpid()));
    auto* m = new LegacyMachine(LegacyMachine::planted(top));
    fs::create_directories(m->program_data / "Quillmar Bytes/ZOLT Zuvi/runtime/backend");
    fs::create_directories(m->registry_root);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(machine().program_data.parent_path(), ec);
    });
    return m;
  }();
  return *made;
}

void write_env(std::string_view bytes) {
  std::ofstream out(machine().program_data / "Quillmar Bytes/ZOLT Zuvi/runtime/backend/.env",
                    std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool keeps_its_rule(const std::string& key, const std::string& value) {
  static const std::regex school("[1-9][0-9]{0,18}");
  static const std::regex node("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex port("[1-9][0-9]{0,4}");
  static const std::regex name("[A-Za-z0-9_.:-]{1,128}");
  if (key == "EDGE_SCHOOL_ID") return std::regex_match(value, school);
  if (key == "EDGE_NODE_ID") return std::regex_match(value, node);
  if (key == "DB_PORT") return std::regex_match(value, port) && std::stoi(value) < 65536;
  if (key == "DB_NAME" || key == "DB_HOST" || key == "EDGE_CAMPUS_ID")
    return std::regex_match(value, name);
  return false;
}

bool starts_with_a_mark(std::string_view bytes) {
  return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
         bytes.starts_with("\xFE\xFF") || bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4));
}

// UTF-8 text as UTF-32 little-endian with its byte-order mark.
std::string as_utf32(std::string_view text) {
  std::string out("\xFF\xFE\0\0", 4);
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(cp >> shift));
    i += length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = text_of(data, size);
  const auto config = Config(bytes);

  if (config) {
    std::vector<std::string> seen;
    std::string written;
    for (const auto& [key, value] : *config) {
      expect(keeps_its_rule(key, value), "an accepted value keeps its key's rule");
      expect(std::find(seen.begin(), seen.end(), key) == seen.end(), "a key is accepted once");
      seen.push_back(key);
      expect(SafeValue(key, value) == value, "an accepted value is its own accepted form");
      written += key + "=" + value + "\n";
    }
    expect(Config(written) == config, "the accepted values, written out, read back the same");
  }

  // A byte-order mark says how to read the text; it adds nothing and takes nothing away.
  if (!starts_with_a_mark(bytes)) {
    expect(Config("\xEF\xBB\xBF" + std::string(bytes)) == config,
           "a UTF-8 byte-order mark changes nothing");
    if (is_utf8(bytes))
      expect(Config(as_utf32(bytes)) == config, "the same text in UTF-32 reads the same");
  }

  // Through the file: the single data location's configuration is exactly what the text gives,
  // and a file that fails leaves no part of itself behind.
  write_env(bytes);
  const auto review = Inspect(machine());
  expect(review.ok(), "a configuration file never ends the review");
  if (config) {
    expect(review->config == *config, "the review holds the file's accepted values");
    expect(review->issues.empty(), "an accepted file raises nothing");
  } else {
    expect(review->config.empty(), "a refused file gives no configuration");
    expect(review->issues == std::vector<std::string>{kIssueConfiguration},
           "a refused file raises the administrator's sentence");
  }
  return 0;
}
