#include "src/desktop_session/data_protection.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

#include "common/base64.h"
#include "common/protected_blob.h"
#include "platform/secret_keyring.h"

namespace qx {
namespace {

constexpr std::string_view kKeyItem = "data-protection-master-key";
constexpr std::string_view kKeyLabel = "Quillmar School Desktop data protection key";

// Wipes the key when it goes out of scope.
struct MasterKey {
  ProtectionKey bytes{};
  ~MasterKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool decode_key(const std::string& text, MasterKey& key) {
  auto raw = base64url_decode(text);
  const bool fits = raw && raw->size() == key.bytes.size();
  if (fits) std::copy(raw->begin(), raw->end(), key.bytes.begin());
  if (raw) OPENSSL_cleanse(raw->data(), raw->size());
  return fits;
}

// Reads the master key; with `create`, makes and stores one when the keyring has none. The
// key read back after storing is the one used, so a store that did not stick is noticed.
bool load_master_key(bool create, MasterKey& key) {
  static std::mutex creating;
  std::lock_guard lock(creating);
  auto found = platform::keyring_find(kKeyItem);
  if (found.state == platform::KeyringState::kFound) return decode_key(found.secret, key);
  if (found.state != platform::KeyringState::kMissing || !create) return false;

  MasterKey fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) return false;
  std::string text = base64url_encode(fresh.bytes);
  const bool stored = platform::keyring_store(kKeyItem, kKeyLabel, text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!stored) return false;
  auto again = platform::keyring_find(kKeyItem);
  return again.state == platform::KeyringState::kFound && decode_key(again.secret, key);
}

}  // namespace

std::optional<std::string> protect_data(std::string_view plain, std::string_view name) {
  MasterKey key;
  if (!load_master_key(true, key)) return std::nullopt;
  return seal_blob(key.bytes, plain, name);
}

std::optional<std::string> unprotect_data(std::string_view blob, std::string_view name) {
  MasterKey key;
  if (!load_master_key(false, key)) return std::nullopt;
  return open_blob(key.bytes, blob, name);
}

}  // namespace qx
