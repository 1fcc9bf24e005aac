/*
 * Reads the workspace identifier from a backup's header, checks the space for maintenance and
 * builds the backend's recovery input. Only the header's bytes are read from a backup, and the
 * working copies of the passphrase made here are wiped after use.
 */
#include "helper/recovery/backup_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/unique_fd.h"
#include "helper/runtime_paths.h"
#include "helper/slots/storage_ops.h"

namespace qx::helper {

namespace fs = std::filesystem;

// Cleanse must come before clear, which sets the size to 0; unlike a plain memset, OPENSSL_cleanse
// is not optimised away.
void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

Result<std::string> backup_identifier(std::string_view header) {
  if (header.size() < kBackupHeaderSize || header.substr(0, 8) != kBackupMagic)
    return fail(kUnrecognisedBackup);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 8; i < kBackupHeaderSize; ++i) {
    // Unsigned, so that bytes from 0x80 up do not give a negative index; 0xAF becomes "af".
    const auto byte = static_cast<unsigned char>(header[i]);
    id.push_back(kDigits[byte >> 4]);
    id.push_back(kDigits[byte & 15]);
  }
  return id;
}

Status RequireMaintenanceSpace(std::int64_t free_bytes, std::int64_t database_size) {
  // A size whose double does not fit is more than any drive holds.
  if (database_size < 0 || database_size > std::numeric_limits<std::int64_t>::max() / 2)
    return fail(kInsufficientSpace);
  return RequireSpace(free_bytes, 2 * database_size);
}

Result<std::string> read_backup_identifier(const fs::path& file) {
  // A backup is as large as its school; only something other than a file is refused here.
  auto opened = OpenToRead(file, std::numeric_limits<std::uint64_t>::max(), kUnrecognisedBackup);
  if (!opened) return std::move(opened).take_error();
  const UniqueFd fd = std::move(opened->fd);
  std::string header(kBackupHeaderSize, '\0');
  std::size_t have = 0;
  // A read may return fewer bytes than asked for or be interrupted, so it repeats until 24 bytes
  // or the end of the file.
  while (have < header.size()) {
    const ssize_t n = ::read(fd.get(), header.data() + have, header.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno) + std::string("."));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Cut to what was read, so a short file fails the size check instead of passing with zero
  // padding.
  header.resize(have);
  return backup_identifier(header);
}

Result<SecretText> RecoveryInput(const fs::path& file, std::string_view phrase) {
  nlohmann::ordered_json object;
  object["file"] = file.string();
  object["phrase"] = std::string(phrase);
  std::string json;
  try {
    // dump throws on text that is not UTF-8; the object's phrase is wiped on that path too.
    json = object.dump();
  } catch (const nlohmann::json::exception&) {
    wipe(object["phrase"].get_ref<std::string&>());
    return fail(kUnnamedBackup);
  }
  wipe(object["phrase"].get_ref<std::string&>());
  SecretText input(
      base64_encode(std::span(reinterpret_cast<const unsigned char*>(json.data()), json.size())));
  // The serialised text holds the phrase as well.
  wipe(json);
  return input;
}

}  // namespace qx::helper
