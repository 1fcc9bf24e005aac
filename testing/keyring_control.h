// Drives the test keyring of testing/with-keyring the way a user and a desktop would: locks
// and unlocks its collections, makes another collection the default, counts items; and plays
// a bus peer that never answers (a hung keyring, an unlock prompt left open).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace qx::testing {

inline constexpr char kTestKeyringPassword[] = "qx-test-keyring";
inline constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";

// Locks these collections (every collection when empty), as a screen lock does.
bool lock_keyring(const std::vector<std::string>& collections = {});
// Unlocks a collection with its password, without a prompt.
bool unlock_keyring(const std::string& collection = kLoginCollection,
                    const std::string& password = kTestKeyringPassword);
// Makes an unlocked collection and points the `default` alias at it; its path, or empty.
std::string make_default_collection(const std::string& label);
// The object paths of every item carrying attribute `name` = `value`, locked ones included.
std::vector<std::string> keyring_items(const std::string& name, const std::string& value);

// Owns `name` on the session bus through a connection of its own and counts the calls made
// to it. It never answers them (a keyring that hangs, a prompt nobody closes), or refuses
// each with an error at once (a prompter that cannot show anything).
class BusNameStandIn {
 public:
  enum class Answer { kNever, kRefuse };
  BusNameStandIn(const std::string& name, Answer answer);
  ~BusNameStandIn();
  BusNameStandIn(const BusNameStandIn&) = delete;
  BusNameStandIn& operator=(const BusNameStandIn&) = delete;

  bool owned() const { return owned_; }
  int calls() const { return calls_->load(); }

  struct Connection;  // the implementation's own

 private:
  std::unique_ptr<Connection> connection_;
  std::atomic<int>* calls_;
  bool owned_ = false;
};

}  // namespace qx::testing
