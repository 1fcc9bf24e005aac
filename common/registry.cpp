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

  // Links are followed: the tree belongs to the administrator, not to the user. Opened without
  // blocking, so that a FIFO in its place is refused rather than waited on.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return Kind::kAbsent;
    if (errno == EACCES) return Kind::kDenied;
    if (errno == EPERM) return Kind::kProtected;
    return Kind::kUnreadable;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kKeyFileLimit)
    return Kind::kUnreadable;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Kind::kUnreadable;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kKeyFileLimit) return Kind::kUnreadable;
  }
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
