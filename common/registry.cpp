#include "common/registry.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>

#include "common/safe_files.h"
#include "common/strict_json.h"

namespace qx {
namespace {

// Key files are small; anything larger is not one of ours.
constexpr std::size_t kKeyFileLimit = 1 << 20;

}  // namespace

DwordReading read_registry_dword(const std::filesystem::path& root, std::string_view key_path,
                                 std::string_view value_name) {
  using Kind = DwordReading::Kind;
  std::filesystem::path folder;
  std::string leaf;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = key_path.find('\\', start);
    const std::string part(key_path.substr(start, end - start));
    if (!files::is_plain_name(part)) return {Kind::kUnreadable};
    if (end == std::string_view::npos) {
      leaf = part + ".json";
      break;
    }
    folder /= part;
    start = end + 1;
  }

  // Links are followed: the tree belongs to the administrator, not to the user.
  const std::filesystem::path file = root / folder / leaf;
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (status.type() == std::filesystem::file_type::not_found) return {Kind::kAbsent};
  if (ec || status.type() != std::filesystem::file_type::regular) return {Kind::kUnreadable};
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return {Kind::kUnreadable};
  if (text.size() > kKeyFileLimit) return {Kind::kUnreadable};

  // Strictly: a key file with a repeated value, a NUL byte and junk after it, or text that is
  // not UTF-8 has no one meaning, so nothing in it is read.
  const auto values = parse_strict_json(text, kKeyFileLimit, "The key file");
  if (!values || !values->is_object()) return {Kind::kUnreadable};
  const auto it = values->find(std::string(value_name));
  if (it == values->end()) return {Kind::kAbsent};
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return {Kind::kOtherType};
  return {Kind::kValue, static_cast<std::uint32_t>(it->get<std::uint64_t>())};
}

}  // namespace qx
