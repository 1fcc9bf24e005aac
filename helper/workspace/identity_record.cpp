/*
 * Converts the workspace's Identity to and from one JSON object and makes the secrets it carries.
 * A secret comes from Secret, passes through Protect and is then stored as base64 text; Reveal
 * undoes the protection. Saving goes through write_identity to an atomic file write, while loading
 * reads the file with a size limit and hands the text to read_identity. Neither direction reveals
 * the protected members, so a record can be loaded without the keyring.
 */
#include "helper/workspace/identity_record.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/data_protection.h"
#include "common/strict_json.h"
#include "helper/runtime_paths.h"
#include "helper/workspace/workspace_files.h"
#include "platform/secret_keyring.h"

namespace qx::helper {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kInvalidRecord[] = "The workspace identity record is damaged.";
constexpr std::size_t kRecordLimit = 64 * 1024;
// The order must match the assignments in write_identity, because read_identity compares names
// position by position. A member added in one place but not the other makes freshly written
// records unreadable.
constexpr std::array<const char*, 13> kMembers = {"id",
                                                  "sid",
                                                  "admin",
                                                  "app",
                                                  "django",
                                                  "major",
                                                  "initialized",
                                                  "schemaEpoch",
                                                  "maintenanceBackup",
                                                  "backendSequence",
                                                  "backendDigest",
                                                  "migratedDigest",
                                                  "migrationHistory"};

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Null clears the value, while an empty string stays a present value. Any other type returns false
// and leaves `out` as it was.
bool read_optional_text(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

}  // namespace

Result<std::string> Secret() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes reports success only as 1, so both 0 and negative results count as failure.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return fail("The secure random source failed.");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    // The high half of the byte goes first: 0xA7 becomes "a7".
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  // A plain fill of a dying array could be optimised away; OPENSSL_cleanse is not. The returned
  // text still holds the secret, and wiping it is up to the caller.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

Result<std::string> Protect(std::string_view value) {
  auto blob = protect_data(platform::user_keyring(), value, {});
  if (!blob) return fail(kCannotProtect);
  // The protected blob is arbitrary bytes, which a JSON string cannot carry, hence base64.
  return base64_encode(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(blob->data()), blob->size()));
}

Result<std::string> Reveal(std::string_view value) {
  auto raw = base64_decode(value);
  if (!raw) return fail(kCannotReveal);
  // The empty associated data must equal what Protect passed, or unprotecting fails. Bad base64
  // and a failed unprotect give the same message.
  auto plain =
      unprotect_data(platform::user_keyring(),
                     std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), {});
  if (!plain) return fail(kCannotReveal);
  return std::move(*plain);
}

std::string current_sid() {
  return std::to_string(::geteuid());
}

std::string write_identity(const Identity& r) {
  Json j;
  j["id"] = r.id;
  j["sid"] = r.sid;
  j["admin"] = r.admin;
  j["app"] = r.app;
  j["django"] = r.django;
  j["major"] = r.major;
  j["initialized"] = r.initialized;
  j["schemaEpoch"] = r.schema_epoch;
  // An absent value is written as null and not left out, because the reader insists on the full
  // member count.
  j["maintenanceBackup"] = optional_text(r.maintenance_backup);
  j["backendSequence"] = r.backend_sequence;
  j["backendDigest"] = optional_text(r.backend_digest);
  j["migratedDigest"] = optional_text(r.migrated_digest);
  j["migrationHistory"] = optional_text(r.migration_history);
  return j.dump();
}

Result<Identity> read_identity(std::string_view text) {
  auto parsed = parse_strict_json(text, kRecordLimit, "The workspace identity record");
  if (!parsed) return std::move(parsed).take_error();
  const Json& j = *parsed;
  // The size check keeps the index into kMembers below within range. Once the loop has passed,
  // every name is known to exist, which the lookups on the const object rely on.
  if (!j.is_object() || j.size() != kMembers.size()) return fail(kInvalidRecord);
  std::size_t at = 0;
  for (const auto& [key, value] : j.items())
    if (key != kMembers[at++]) return fail(kInvalidRecord);
  Identity r;
  for (auto [name, out] : {std::pair{"id", &r.id},
                           {"sid", &r.sid},
                           {"admin", &r.admin},
                           {"app", &r.app},
                           {"django", &r.django},
                           {"major", &r.major}}) {
    if (!j[name].is_string()) return fail(kInvalidRecord);
    *out = j[name].get<std::string>();
  }
  if (!j["initialized"].is_boolean()) return fail(kInvalidRecord);
  r.initialized = j["initialized"].get<bool>();
  const Json& epoch = j["schemaEpoch"];
  // The number is examined as 64 bits before it is narrowed; otherwise 4294967296 would quietly
  // become epoch 0.
  if (!epoch.is_number_integer() || epoch.get<std::int64_t>() < std::numeric_limits<int>::min() ||
      epoch.get<std::int64_t>() > std::numeric_limits<int>::max())
    return fail(kInvalidRecord);
  r.schema_epoch = static_cast<std::int32_t>(epoch.get<std::int64_t>());
  if (!j["backendSequence"].is_number_integer()) return fail(kInvalidRecord);
  r.backend_sequence = j["backendSequence"].get<std::int64_t>();
  if (!read_optional_text(j["maintenanceBackup"], r.maintenance_backup) ||
      !read_optional_text(j["backendDigest"], r.backend_digest) ||
      !read_optional_text(j["migratedDigest"], r.migrated_digest) ||
      !read_optional_text(j["migrationHistory"], r.migration_history))
    return fail(kInvalidRecord);
  return r;
}

Result<Identity> load_identity(const std::filesystem::path& file) {
  auto text = read_workspace_file(file, kRecordLimit);
  if (!text) return std::move(text).take_error();
  // A read that succeeds but yields no text is refused as a damaged record, not treated as a new
  // workspace.
  if (!*text) return fail(kInvalidRecord);
  return read_identity(**text);
}

Status save_identity(const std::filesystem::path& file, const Identity& identity) {
  return Atomic(file, write_identity(identity));
}

}  // namespace qx::helper
