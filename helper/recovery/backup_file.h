// The recovery backup file `.qxbackup`: the 8-byte magic "QXLOCAL1", the workspace
// identifier as 16 bytes, then a body that only the school backend reads. The helper reads
// the header to learn whose school a backup holds, and makes the recovery input that hands a
// backup file and its passphrase to the backend.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "helper/recovery/secret_text.h"

namespace qx::helper {

inline constexpr char kBackupMagic[] = "QXLOCAL1";
inline constexpr std::size_t kBackupHeaderSize = 24;
inline constexpr char kUnrecognisedBackup[] = "Unrecognised school backup.";

// The workspace identifier of a header: its 16 identifier bytes written as 32 lower-case
// hexadecimal digits, never the file's own text. Fewer than 24 bytes or another magic:
// "Unrecognised school backup.".
Result<std::string> backup_identifier(std::string_view header);

// The same for a file, refusing a link on the way to it.
Result<std::string> read_backup_identifier(const std::filesystem::path& file);

// A maintenance backup needs free space for twice the school database and the 64 MiB
// reserve: "Insufficient disk space for verified maintenance." otherwise.
Status RequireMaintenanceSpace(std::int64_t free_bytes, std::int64_t database_size);

// Base64 (standard, padded) of the compact JSON {"file", "phrase"}: the standard input of
// the backend's backup and restore verbs. Never written to disk. A name that is not UTF-8
// cannot be written into it and is refused.
inline constexpr char kUnnamedBackup[] = "The recovery file's name must be valid text.";
Result<SecretText> RecoveryInput(const std::filesystem::path& file, std::string_view phrase);

}  // namespace qx::helper
