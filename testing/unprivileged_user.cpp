/*
 * Runs a test's body under a user without root's rights and brings its string back. The user is
 * looked up first, then a forked child drops to it, runs the body and writes the answer into a
 * pipe. The parent reads that pipe until end of file, reaps the child and turns its exit code into
 * a result. Without root, the current ids are used and neither ownership nor privileges change.
 */
#include "testing/unprivileged_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace qx::testing {
namespace {

constexpr char kUser[] = "qxtest";

// Exit codes of the child besides 0.
constexpr int kThrew = 70;
constexpr int kCannotDrop = 71;
constexpr int kCannotAnswer = 72;

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Gives up every privilege for good; the child ends at once when any step fails.
void drop_to(const UnprivilegedUser& user) {
  if (::geteuid() != 0) return;
  uid_t real = 0, effective = 0, saved = 0;
  // Groups go first because a process that has given up user id 0 may no longer change them.
  // Reading the three ids back and seeing setuid(0) fail proves that no saved id offers a way
  // back.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
      ::setresuid(user.uid, user.uid, user.uid) != 0 ||
      ::getresuid(&real, &effective, &saved) != 0 || real != user.uid || effective != user.uid ||
      saved != user.uid || ::setuid(0) == 0)
    ::_exit(kCannotDrop);
}

}  // namespace

UnprivilegedUser unprivileged_user() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  passwd* user = ::getpwnam(kUser);
  if (!user) {
    // A second test making it at the same moment is fine: the user is looked up again.
    [[maybe_unused]] int made = std::system(
        "useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
        "qxtest >/dev/null 2>&1");
    user = ::getpwnam(kUser);
  }
  if (!user) throw std::runtime_error("cannot create the test user qxtest");
  return {user->pw_uid, user->pw_gid};
}

void give_tree(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  const UnprivilegedUser user = unprivileged_user();
  auto give = [&](const std::filesystem::path& p) {
    if (::lchown(p.c_str(), user.uid, user.gid) != 0)
      throw std::runtime_error("cannot hand " + p.string() + " to qxtest");
  };
  give(path);
  // symlink_status does not follow links, so a path that is itself a link to a folder is handed
  // over but its target is not walked.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) give(entry.path());
}

Result<std::string> run_as_unprivileged(const std::function<std::string()>& body,
                                        std::chrono::seconds limit) {
  // Looked up before the fork, so a failed set-up throws in the test itself and not in the child.
  const UnprivilegedUser user = unprivileged_user();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("No pipe for the unprivileged child.");
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return fail("The unprivileged child could not be started.");
  }
  if (child == 0) {
    ::close(out[0]);
    drop_to(user);
    std::string answer;
    // The child leaves through _exit on each path, so it never unwinds into the test's frames or
    // flushes copied stdio buffers.
    try {
      answer = body();
    } catch (...) {
      ::_exit(kThrew);
    }
    ::_exit(write_all(out[1], answer) ? 0 : kCannotAnswer);
  }
  ::close(out[1]);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as endless, so 5 ms past the deadline must give 0, not -5.
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  // The pipe is drained before the child is reaped; an answer larger than the pipe's buffer would
  // otherwise block the child's write for good.
  std::string answer;
  bool ended = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  pid_t reaped = 0;
  // End of file can come shortly before the exit, hence the polling. Without end of file the loop
  // is skipped, reaped stays 0 and the child is killed below.
  while (ended && (reaped = ::waitpid(child, &status, WNOHANG)) == 0 && left_ms() > 0)
    ::usleep(2000);
  if (reaped != child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return fail("The unprivileged child ran past its time limit.");
  }
  if (WIFSIGNALED(status))
    return fail("The unprivileged child died of signal " + std::to_string(WTERMSIG(status)) + ".");
  switch (WEXITSTATUS(status)) {
    case 0:
      return answer;
    case kCannotDrop:
      return fail("The child could not become the unprivileged user.");
    case kThrew:
      return fail("The unprivileged child threw.");
    default:
      return fail("The unprivileged child ended with code " + std::to_string(WEXITSTATUS(status)) +
                  ".");
  }
}

}  // namespace qx::testing
