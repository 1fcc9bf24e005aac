// Small secrets kept in the user's keyring (the Secret Service on the session bus), found by
// an item name. Nothing here ever writes a secret to a file of ours, shows an unlock prompt
// or waits longer than it was given; a locked or unreachable keyring is reported, never
// worked around. Both calls block their thread, so they refuse to run on the main thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/key_store.h"

namespace qx::platform {

// How long one keyring call may take before it is given up.
inline constexpr std::chrono::milliseconds kKeyringWait = kKeyStoreWait;

// kUnavailable: no Secret Service, a locked collection, the wait ran out, or any other failure.
using KeyringState = KeyStoreState;
using KeyringLookup = KeyLookup;  // wipes its secret

// Where several items carry the name (two processes added one at once), the oldest one
// answers, so every process settles on the same secret.
KeyringLookup keyring_find(std::string_view item, std::chrono::milliseconds wait = kKeyringWait);

// Adds a new item to the default collection when that collection is unlocked. An existing
// item of the same name is never replaced; false when nothing was added.
bool keyring_add(std::string_view item, std::string_view label, std::string_view secret,
                 std::chrono::milliseconds wait = kKeyringWait);

// The keyring as the key store of data protection: the two calls above.
KeyStore& user_keyring();

}  // namespace qx::platform
