// Saved-account records: `Account` (one saved account), `AccountKey` and `Index` (every saved
// account, the save counter and the last account used), with their JSON reader and writer.
//
// The reader is strict about shape (JSON types, required keys, repeated fields, array lengths,
// trailing text, nesting depth) and lenient about values: a stored record that breaks a value
// rule is read back unchanged. The writer gives compact JSON with keys in declaration order and
// none written as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/desktop_session/session_state.h"

namespace qx {

struct Account {
  std::string environment;  // "demo", "staging" or "production"
  std::string school;       // UUID text
  std::string account;      // UUID text
  std::string display;
  std::string school_name;
  std::string role;
  std::string logo;        // a PNG or JPEG data URL, or empty
  std::string secret_ref;  // the token file's name: a random identifier
  std::string origin;      // the school origin, serialised
  std::optional<std::string> workspace;
  bool online_locked = false;
  bool signed_out = false;
  bool approved = false;
  bool eligible = false;
  bool recovery = false;
  std::optional<std::string> resume_id;
  std::uint64_t lease = 0;   // Unix seconds; 0 means none
  std::uint64_t synced = 0;  // Unix seconds; 0 means never

  bool operator==(const Account&) const = default;
};

inline constexpr int kAccountFieldCount = 18;

struct Index {
  std::uint64_t revision = 0;  // 0: no index has been written yet
  std::optional<AccountKey> last_account;
  // Ascending byte order of the keys: the order of listing, writing and every search.
  std::map<AccountKey, Account> entries;

  bool operator==(const Index&) const = default;
};

// environment + "." + school + "." + account, each unchanged.
AccountKey account_key(const Account& account);

// The field number 0..17 of an `Account` key; empty for a key the record does not know.
std::optional<int> account_field_index(std::string_view key);

// Reads the whole decrypted index text. Errors are the reader's own descriptions; the store
// replaces them by its own sentence.
Result<Index> deserialize_account_index(std::string_view text);
// Reads one record given as a whole JSON text (object or 18-element array form).
Result<Account> deserialize_account(std::string_view text);
// Reads an `entries` object given as a whole JSON text.
Result<std::map<AccountKey, Account>> deserialize_account_entries(std::string_view text);

nlohmann::ordered_json serialize_account(const Account& account);
// Compact JSON of the whole index; fails only on text that is not valid UTF-8.
Result<std::string> serialize_account_index(const Index& index);

}  // namespace qx
