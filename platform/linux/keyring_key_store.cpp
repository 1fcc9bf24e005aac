// The user's keyring serves data protection as its key store.
#include "platform/secret_keyring.h"

namespace qx::platform {
namespace {

class KeyringStore final : public KeyStore {
 public:
  KeyLookup find(std::string_view item, std::chrono::milliseconds wait) override {
    return keyring_find(item, wait);
  }
  bool add(std::string_view item, std::string_view label, std::string_view secret,
           std::chrono::milliseconds wait) override {
    return keyring_add(item, label, secret, wait);
  }
};

}  // namespace

KeyStore& user_keyring() {
  static KeyringStore store;
  return store;
}

}  // namespace qx::platform
