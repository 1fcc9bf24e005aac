// The store that keeps data protection's master key: small secrets found by an item name.
// The platform layer serves it from the user's keyring. A call blocks its thread for at most
// the wait it is given and never prompts; a locked or unreachable store is reported, never
// worked around.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

// How long one call to the store may take before it is given up.
inline constexpr std::chrono::milliseconds kKeyStoreWait{5000};

enum class KeyStoreState {
  kFound,
  kMissing,      // the store answered with every collection unlocked, and holds no such item
  kUnavailable,  // no store, a locked collection, the wait ran out, or any other failure
};

struct KeyLookup {
  KeyStoreState state = KeyStoreState::kUnavailable;
  std::string secret;  // only with kFound
  ~KeyLookup() {
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
  }
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Where several items carry the name, the oldest one answers.
  virtual KeyLookup find(std::string_view item, std::chrono::milliseconds wait) = 0;
  // Adds a new item; an existing item of the same name is never replaced. False when nothing
  // was added.
  virtual bool add(std::string_view item, std::string_view label, std::string_view secret,
                   std::chrono::milliseconds wait) = 0;
};

}  // namespace qx
