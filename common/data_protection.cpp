#include "common/data_protection.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "common/base64.h"
#include "common/key_store.h"
#include "common/protected_blob.h"

namespace qx {
namespace {

constexpr std::string_view kKeyItem = "data-protection-master-key";
constexpr std::string_view kKeyLabel = "Quillmar School Desktop data protection key";

using Clock = std::chrono::steady_clock;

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

// What is left of one operation's wait for the keyring, all its calls together.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

// Reads the master key. With `create`, a new key is made only when the keyring, with every
// collection unlocked, answered that it holds none: a locked keyring, a time-out or an error
// must never lead to a second key, which would leave every stored file unreadable. A key
// that is there but does not decode is never replaced either. The key read back after
// adding is the one used, so that a process racing us settles on the same (oldest) key.
bool load_master_key(KeyStore& keys, bool create, MasterKey& key) {
  const auto deadline = Clock::now() + kKeyStoreWait;
  auto found = keys.find(kKeyItem, left_until(deadline));
  if (found.state == KeyStoreState::kFound) return decode_key(found.secret, key);
  if (found.state != KeyStoreState::kMissing || !create) return false;

  MasterKey fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) return false;
  std::string text = base64url_encode(fresh.bytes);
  const bool added = keys.add(kKeyItem, kKeyLabel, text, left_until(deadline));
  OPENSSL_cleanse(text.data(), text.size());
  if (!added) return false;
  auto again = keys.find(kKeyItem, left_until(deadline));
  return again.state == KeyStoreState::kFound && decode_key(again.secret, key);
}

}  // namespace

std::optional<std::string> protect_data(KeyStore& keys, std::string_view plain,
                                        std::string_view name) {
  MasterKey key;
  if (!load_master_key(keys, true, key)) return std::nullopt;
  return seal_blob(key.bytes, plain, name);
}

std::optional<std::string> unprotect_data(KeyStore& keys, std::string_view blob,
                                          std::string_view name) {
  MasterKey key;
  if (!load_master_key(keys, false, key)) return std::nullopt;
  return open_blob(key.bytes, blob, name);
}

}  // namespace qx
