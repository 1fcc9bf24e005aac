/*
 * Keeps a shell running under the with-keyring script for the object's lifetime. The shell prints
 * its bus address, which the constructor reads and puts into prefix_, so programs started through
 * that prefix reach the same bus. It then becomes cat, blocked on a pipe whose write end is
 * input_; the destructor closes that end, and end of file lets the session finish.
 */
#include "testing/unprivileged_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "testing/unprivileged_user.h"

extern char** environ;

namespace qx::testing {

UnprivilegedSession::UnprivilegedSession(const std::filesystem::path& home) {
  const UnprivilegedUser user = unprivileged_user();
  uid_ = user.uid;
  gid_ = user.gid;
  std::vector<std::string> as_user;
  // Without root, as_user stays empty and commands run as the caller.
  if (::geteuid() == 0)
    as_user = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
               "--clear-groups", "--"};
  std::filesystem::create_directories(home);
  give(home);

  std::vector<std::string> args = as_user;
  args.insert(args.end(),
              {"env", "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
               std::string(QX_SOURCE_DIR) + "/testing/with-keyring", "sh", "-c",
               "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"});
  std::vector<char*> argv;
  // These pointers refer into args, so args must not change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Close-on-exec keeps the child from inheriting the write end of its own stdin, which would hold
  // off end of file; the dup2 copies at 0 and 1 survive exec.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int spawned = ::posix_spawnp(&session_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  if (spawned != 0) throw std::runtime_error("cannot start the keyring session");
  std::string address;
  char c;
  // The 20000 ms limit restarts for each byte.
  pollfd p{out[0], POLLIN, 0};
  while (::poll(&p, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(out[0]);
  if (address.empty()) throw std::runtime_error("the keyring session did not start");

  prefix_ = as_user;
  prefix_.insert(prefix_.end(),
                 {"env", "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                  "DBUS_SESSION_BUS_ADDRESS=" + address});
}

UnprivilegedSession::~UnprivilegedSession() {
  if (input_ >= 0) ::close(input_);
  if (session_ > 0) {
    int status = 0;
    // 100 tries with 50 ms sleeps allow about 5 seconds before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(session_, &status, WNOHANG) == session_) return;
      ::usleep(50000);
    }
    ::kill(session_, SIGKILL);
    ::waitpid(session_, &status, 0);
  }
}

void UnprivilegedSession::give(const std::filesystem::path& path) const {
  if (::geteuid() != 0) return;
  [[maybe_unused]] int changed = ::chown(path.c_str(), uid_, gid_);
}

}  // namespace qx::testing
