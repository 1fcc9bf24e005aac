// Small secrets kept in the user's keyring (the Secret Service on the session bus), found by
// an item name. Nothing here ever writes a secret to a file of ours; an unreachable or locked
// keyring is reported, never worked around.
#pragma once

#include <string>
#include <string_view>

namespace qx::platform {

enum class KeyringState {
  kFound,
  kMissing,      // the keyring answered and holds no such item
  kUnavailable,  // no Secret Service, a locked keyring or any other failure
};

struct KeyringLookup {
  KeyringState state = KeyringState::kUnavailable;
  std::string secret;  // only with kFound
  ~KeyringLookup();    // wipes the secret
};

KeyringLookup keyring_find(std::string_view item);

// Stores `secret` under `item` in the default collection, replacing an older value.
bool keyring_store(std::string_view item, std::string_view label, std::string_view secret);

}  // namespace qx::platform
