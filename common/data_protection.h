// The per-user data protection of the saved-account store and of the runtime helper's
// workspace secrets: AES-256-GCM under a per-user 256-bit master key kept in the user's
// keyring, with the caller's name (the store's file name; nothing for the helper) bound in as
// associated data, so a file moved or copied to another name no longer opens. The key never touches
// a file of ours; without a reachable, unlocked keyring nothing can be protected or read back. The
// keyring is asked without any prompt and with a bounded wait; both calls refuse the main thread.
// The caller gives the keyring as the key store (platform::user_keyring()).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/key_store.h"

namespace qx {

// Creates the master key when the unlocked keyring holds none; an existing key is never
// replaced. Empty when the keyring is locked, unreachable or does not answer in time.
std::optional<std::string> protect_data(KeyStore& keys, std::string_view plain,
                                        std::string_view name);
// Empty when the keyring is unavailable or holds no key, or the blob does not verify.
std::optional<std::string> unprotect_data(KeyStore& keys, std::string_view blob,
                                          std::string_view name);

}  // namespace qx
