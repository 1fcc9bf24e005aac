// The workspace identity record `identity.json`: who made the workspace, its protected
// database passwords and backend key, and what last configured it. Written whole through a
// temporary file. The three secrets are protected with the user's data-protection key and
// never written in the clear.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qx::helper {

inline constexpr char kCannotProtect[] =
    "The workspace secrets could not be protected. Unlock the login keyring and try again.";
inline constexpr char kCannotReveal[] =
    "The workspace secrets could not be read. Unlock the login keyring and try again.";

struct Identity {
  std::string id;
  std::string sid;
  std::string admin;   // protected
  std::string app;     // protected
  std::string django;  // protected
  std::string major;
  bool initialized = false;
  std::int32_t schema_epoch = 0;
  std::optional<std::string> maintenance_backup;
  std::int64_t backend_sequence = 0;
  std::optional<std::string> backend_digest;
  std::optional<std::string> migrated_digest;
  std::optional<std::string> migration_history;
};

// 32 random bytes as 64 lower-case hexadecimal digits.
Result<std::string> Secret();
// The value protected with the user's key (no associated data), as padded base64.
Result<std::string> Protect(std::string_view value);
Result<std::string> Reveal(std::string_view value);

// The current user as the record names it: the user id in decimal.
std::string current_sid();

std::string write_identity(const Identity& identity);
// A record that is not exactly the record's shape is refused.
Result<Identity> read_identity(std::string_view text);

Result<Identity> load_identity(const std::filesystem::path& file);
Status save_identity(const std::filesystem::path& file, const Identity& identity);

}  // namespace qx::helper
