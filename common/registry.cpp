#include "common/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include <string>

#include "common/safe_files.h"
#include "common/strict_json.h"
#include "common/unique_fd.h"

namespace qx {
namespace {

// Key files are small; anything larger is not one of ours.
constexpr std::size_t kKeyFileLimit = 1 << 20;

// Reads the key file of `key_path` into `text`; kValues means it was read (not yet parsed).
KeyReading::Kind read_key_file(const std::filesystem::path& root, std::string_view key_path,
                               std::string& text) {
  using Kind = KeyReading::Kind;
  std::filesystem::path file = root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = key_path.find('\\', start);
    const std::string part(key_path.substr(start, end - start));
    if (!files::is_plain_name(part)) return Kind::kUnreadable;
    if (end == std::string_view::npos) {
      file /= part + ".json";
      break;
    }
    file /= part;
    start = end + 1;
  }

  // Links are followed: the tree belongs to the administrator, not to the user.
  auto opened = files::open_for_reading(AT_FDCWD, file, files::Links::kFollow, kKeyFileLimit);
  if (!files::ok(opened)) {
    const auto& error = files::error_of(opened);
    if (error.kind == files::Failure::kNotFound) return Kind::kAbsent;
    if (error.kind == files::Failure::kIo && error.err == EACCES) return Kind::kDenied;
    if (error.kind == files::Failure::kIo && error.err == EPERM) return Kind::kProtected;
    return Kind::kUnreadable;
  }
  auto read = files::read_to_end(std::get<files::ReadableFile>(opened).fd.get(), kKeyFileLimit);
  if (!files::ok(read)) return Kind::kUnreadable;
  text = std::move(std::get<std::string>(read));
  return Kind::kValues;
}

}  // namespace

KeyReading read_registry_key(const std::filesystem::path& root, std::string_view key_path) {
  using Kind = KeyReading::Kind;
  std::string text;
  const Kind kind = read_key_file(root, key_path, text);
  if (kind != Kind::kValues) return {kind, {}};
  auto values = nlohmann::json::parse(text, nullptr, false);
  if (!values.is_object()) return {Kind::kUnreadable, {}};
  return {Kind::kValues, std::move(values)};
}

DwordReading read_registry_dword(const std::filesystem::path& root, std::string_view key_path,
                                 std::string_view value_name) {
  using Kind = DwordReading::Kind;
  std::string text;
  switch (read_key_file(root, key_path, text)) {
    case KeyReading::Kind::kValues:
      break;
    case KeyReading::Kind::kAbsent:
      return {Kind::kAbsent};
    default:
      return {Kind::kUnreadable};
  }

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
