// PostgreSQL refuses to run as root, so tests that start it run the helper as the
// unprivileged system user `qxtest` (unprivileged_user.h; the tests then run as root, as CI
// does), or as themselves when they are not root. The user gets a session bus with a real,
// unlocked keyring of its own for the life of the session, so that workspace secrets stay
// readable from one helper run to the next.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qx::testing {

class UnprivilegedSession {
 public:
  // `home` becomes the user's home and is handed to the user.
  explicit UnprivilegedSession(const std::filesystem::path& home);
  ~UnprivilegedSession();  // ends the keyring and its bus
  UnprivilegedSession(const UnprivilegedSession&) = delete;
  UnprivilegedSession& operator=(const UnprivilegedSession&) = delete;

  // The command that runs a program as the user inside the session.
  const std::vector<std::string>& prefix() const { return prefix_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Hands a path to the user.
  void give(const std::filesystem::path& path) const;

 private:
  std::vector<std::string> prefix_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t session_ = -1;
  int input_ = -1;
};

}  // namespace qx::testing
