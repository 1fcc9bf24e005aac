/*
 * Starts programs through a separate keeper process, so that they end with the helper. start()
 * forks the keeper, which greets the helper over a socket pair and then serves it in a single
 * loop. spawn() and kill() send requests under send_mutex_; a listener thread receives replies and
 * exit notices, stores them under mutex_ and wakes spawn() and wait(). When the channel closes,
 * the keeper ends what it started, through its process namespace or by killing its children as
 * their subreaper. own_children() must succeed before process_keeper() returns a keeper.
 */
#include "helper/process_keeper.h"
#include "common/system_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace qx::helper {
namespace {

// Both ends rely on this: spawn() refuses a longer request and the keeper's buffer has this size,
// so a request is not cut short on receipt.
constexpr std::size_t kMaxMessage = 200 * 1024;

// ---- Messages on the channel: a type byte, then fixed-width numbers and length-prefixed texts.

class Writer {
 public:
  explicit Writer(char type) { bytes_.push_back(type); }
  // Numbers travel in the machine's own byte order, as both ends are forks of one program. An 'R'
  // reply takes 1 + 8 + 4 + 4 = 17 bytes.
  Writer& u64(std::uint64_t v) { return raw(&v, sizeof v); }
  Writer& i32(std::int32_t v) { return raw(&v, sizeof v); }
  Writer& text(const std::string& s) {
    u64(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  Writer& raw(const void* p, std::size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string bytes_;
};

// Reads fields back in the order Writer put them. The first read past the end clears good_ for
// good, and later reads give zero or empty text, so callers may read a run of fields and test
// good() once.
class Reader {
 public:
  Reader(const char* data, std::size_t size) : data_(data), size_(size) {}
  char type() { return take(1) ? data_[at_ - 1] : '\0'; }
  std::uint64_t u64() { return number<std::uint64_t>(); }
  std::int32_t i32() { return number<std::int32_t>(); }
  std::string text() {
    const std::uint64_t n = u64();
    if (n > size_ || !take(n)) return {};
    return std::string(data_ + at_ - n, n);
  }
  bool good() const { return good_; }

 private:
  template <class T>
  T number() {
    T v{};
    if (take(sizeof v)) std::memcpy(&v, data_ + at_ - sizeof v, sizeof v);
    return v;
  }
  bool take(std::size_t n) {
    // at_ never exceeds size_, so this subtraction cannot wrap, while at_ + n could.
    if (!good_ || size_ - at_ < n) return good_ = false;
    at_ += n;
    return true;
  }
  const char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool good_ = true;
};

// Sends the bytes as one message, with up to three descriptors attached; fds is not read while
// count is 0. MSG_NOSIGNAL turns a closed peer into a false return rather than a SIGPIPE.
bool send_message(int fd, const std::string& bytes, const int* fds = nullptr, int count = 0) {
  iovec io{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)]{};
  if (count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
  }
  for (;;) {
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Receives one message; 0 at the end of the channel, -1 on failure. Passed descriptors land
// in `fds` (close-on-exec).
ssize_t receive_message(int fd, std::vector<char>& buffer, std::vector<int>* fds) {
  iovec io{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)]{};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); got >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (fds)
        fds->push_back(passed);
      else
        ::close(passed);
    }
  }
  return got;
}

// ---- The keeper's side

[[noreturn]] void keeper_exit(int code) {
  ::_exit(code);
}

// Kills every child of this process until none is left; orphans of killed processes come
// back as children because the keeper is their subreaper.
void kill_all_children() {
  // One pass is not enough: killing a parent brings its children here, and a listed process may
  // fork before it dies. The loop ends only when waitpid reports ECHILD.
  for (;;) {
    std::set<int> children;
    const std::string task_dir = "/proc/self/task";
    if (DIR* tasks = ::opendir(task_dir.c_str())) {
      while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream list(task_dir + "/" + entry->d_name + "/children");
        int pid;
        while (list >> pid) children.insert(pid);
      }
      ::closedir(tasks);
    }
    if (children.empty()) {
      // Nothing listed: reap what may still be dying, and stop when no child remains.
      if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) return;
      continue;
    }
    for (int pid : children) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // Give the killed a moment to die before listing again.
    ::usleep(1000);
  }
}

// Decodes one 'S' request, starts the program and answers with 'R', carrying the request number
// and either the process id or an errno value. The fields must be read in the order spawn() writes
// them.
void serve_spawn(int channel, Reader& in, std::vector<int>& fds, std::set<int>& tracked) {
  const std::uint64_t request = in.u64();
  const std::string exe = in.text();
  const std::string working = in.text();
  std::vector<std::string> args{exe};
  for (std::uint64_t n = in.u64(); in.good() && n > 0; --n) args.push_back(in.text());
  std::vector<std::string> env;
  for (std::uint64_t n = in.u64(); in.good() && n > 0; --n) env.push_back(in.text());

  int pid = 0;
  int err = 0;
  if (!in.good() || fds.size() != 3) {
    err = EINVAL;
  } else {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target)
      posix_spawn_file_actions_adddup2(&actions, fds[static_cast<std::size_t>(target)], target);
    // The program gets its standard streams and nothing else of the keeper's.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!working.empty()) posix_spawn_file_actions_addchdir_np(&actions, working.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The keeper blocks SIGCHLD and ignores several signals, and both states pass through exec;
    // without this reset the program would start out ignoring SIGTERM.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    err = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The exit is looked for only in a later round of serve(), so 'R' is sent before 'E' for the
    // same process.
    if (err == 0) tracked.insert(pid);
  }
  for (int fd : fds) ::close(fd);
  // Emptied so that the closing loop in serve() does not close the same numbers twice.
  fds.clear();
  send_message(channel, Writer('R').u64(request).i32(err == 0 ? pid : 0).i32(err).bytes());
}

// The keeper's loop. Being one thread, it handles exits and requests in turn, and the kernel keeps
// a tracked id reserved until it is reaped here, so a 'K' cannot hit a reused id.
[[noreturn]] void serve(int channel, KeeperMode mode) {
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
  // Reading SIGCHLD from a descriptor lets one poll watch it together with the channel.
  // Non-blocking mode lets the drain loop stop when nothing is queued.
  const int signals = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) keeper_exit(1);
  // The helper's signals are no reason to abandon the processes it started.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);

  if (!send_message(channel, Writer('H').i32(static_cast<int>(mode)).bytes())) keeper_exit(1);

  std::set<int> tracked;
  std::vector<char> buffer(kMaxMessage);
  for (;;) {
    pollfd watch[2] = {{channel, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watch[1].revents & POLLIN) {
      signalfd_siginfo info;
      // Drain first, then reap: a child ending in between raises a new signal. Pending SIGCHLDs
      // merge into one, so the number read says nothing and waitpid runs until no ended child is
      // left.
      while (::read(signals, &info, sizeof info) == sizeof info) {
      }
      int status;
      for (int pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
        // Adopted orphans are reaped here too, but only processes started by serve_spawn() are in
        // tracked and reported.
        if (tracked.erase(pid) == 1)
          send_message(channel, Writer('E').i32(pid).i32(status).bytes());
      }
    }
    if (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::vector<int> fds;
      const ssize_t got = receive_message(channel, buffer, &fds);
      if (got <= 0) break;  // the helper is gone
      Reader in(buffer.data(), static_cast<std::size_t>(got));
      const char type = in.type();
      if (type == 'S') {
        serve_spawn(channel, in, fds, tracked);
      } else if (type == 'K') {
        const int pid = in.i32();
        if (tracked.count(pid)) ::kill(pid, SIGKILL);
      }
      for (int fd : fds) ::close(fd);
    }
  }
  // In a namespace the kernel ends every process in it once its first process exits.
  if (mode == KeeperMode::kSubreaper) kill_all_children();
  keeper_exit(0);
}

// The text goes out in a single write because the kernel takes an id map as a whole; a short write
// counts as failure.
bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Runs in the keeper process just after fork: the helper is `helper_pid`.
[[noreturn]] void keeper_main(int channel, pid_t helper_pid, bool allow_namespace) {
  // Keep nothing of the helper's open but the channel: its output must end with it.
  if (::dup2(channel, 3) < 0) keeper_exit(1);
  channel = 3;
  ::close_range(4, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  ::fcntl(channel, F_SETFD, FD_CLOEXEC);

  if (allow_namespace) {
    // Read before unshare: inside a new user namespace these would return the overflow ids until
    // the maps are written. For uid 1000 the map line is "1000 1000 1".
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const int flags = CLONE_NEWPID | (uid == 0 ? 0 : CLONE_NEWUSER);
    // A new process id namespace applies to later children, not to the caller, so the fork below
    // makes its first process. If unshare fails, control falls through to subreaper mode.
    if (::unshare(flags) == 0) {
      if (uid != 0) {
        // Map only our own identity, so that started programs keep running as this user.
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1"))
          keeper_exit(1);  // no greeting: the helper starts a keeper without a namespace
      }
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The helper may have ended before the prctl took hold, and then no death signal would come.
      if (::getppid() != helper_pid) keeper_exit(1);
      const pid_t first = ::fork();
      if (first < 0) keeper_exit(1);
      if (first == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        serve(channel, KeeperMode::kNamespace);
      }
      ::close(channel);
      int status = 0;
      // This outer process stays as the helper's direct child; host_pid() finds the namespace
      // through its /proc entry.
      while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
      }
      keeper_exit(0);
    }
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) keeper_exit(1);
  serve(channel, KeeperMode::kSubreaper);
}

}  // namespace

Result<std::unique_ptr<ProcessKeeper>> ProcessKeeper::start(bool allow_namespace) {
  for (bool namespaced : {allow_namespace, false}) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      return fail(kCannotSupervise);
    UniqueFd ours(pair[0]), theirs(pair[1]);
    const pid_t helper_pid = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(kCannotSupervise);
    if (pid == 0) {
      ::close(ours.release());
      keeper_main(theirs.release(), helper_pid, namespaced);
    }
    // While the helper held a copy of the keeper's end, the keeper's death would not show as the
    // end of the channel.
    theirs.reset();
    // The greeting says which kind of keeper runs; none means this kind is not possible.
    std::vector<char> buffer(64);
    pollfd watch{ours.get(), POLLIN, 0};
    ssize_t got = -1;
    if (::poll(&watch, 1, 10000) == 1) got = receive_message(ours.get(), buffer, nullptr);
    if (got > 0) {
      Reader in(buffer.data(), static_cast<std::size_t>(got));
      const bool greeted = in.type() == 'H';
      // Taken from the greeting, not from namespaced, because a keeper that was refused a
      // namespace greets as a subreaper.
      const auto mode = static_cast<KeeperMode>(in.i32());
      // A subreaper keeper that is itself killed hands what it started to its nearest
      // subreaper ancestor: that must be this process, which then ends it all.
      if (greeted && (mode != KeeperMode::kSubreaper || ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0))
        return std::unique_ptr<ProcessKeeper>(new ProcessKeeper(std::move(ours), pid, mode));
    }
    ours.reset();
    ::waitpid(pid, nullptr, 0);
    if (!namespaced) break;
  }
  return fail(kCannotSupervise);
}

ProcessKeeper::ProcessKeeper(UniqueFd channel, int keeper_pid, KeeperMode mode)
    : channel_(std::move(channel)), keeper_pid_(keeper_pid), mode_(mode) {
  listener_ = std::thread([this] { listen(); });
}

ProcessKeeper::~ProcessKeeper() {
  // Set before the shutdown, so the listener does not take this end of the channel for a dead
  // keeper and call end_orphans(). The shutdown wakes the listener; the channel is closed only
  // after the join, as the listener still uses it.
  closing_.store(true);
  ::shutdown(channel_.get(), SHUT_RDWR);
  if (listener_.joinable()) listener_.join();
  channel_.reset();
  while (::waitpid(keeper_pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void ProcessKeeper::listen() {
  try {
    receive_replies();
  } catch (...) {
    // Without its listener nothing more can be learnt from the keeper.
  }
  // Reached only after any end_orphans() has finished, so a waiter released by this flag finds
  // those orphans already killed.
  std::lock_guard lock(mutex_);
  keeper_gone_ = true;
  changed_.notify_all();
}

void ProcessKeeper::end_orphans() {
  // Its children are handed over only once it has fully exited.
  siginfo_t info;
  // WNOWAIT leaves the keeper unreaped. kill_all_children() then reaps it, and the destructor's
  // own wait ends with ECHILD.
  while (::waitid(P_PID, keeper_pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  kill_all_children();
}

void ProcessKeeper::receive_replies() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t got = receive_message(channel_.get(), buffer, nullptr);
    // Runs before mutex_ is taken, as it can block for some time while spawn() and wait() need
    // that lock.
    if (got == 0 && !closing_.load() && mode_ == KeeperMode::kSubreaper) end_orphans();
    std::lock_guard lock(mutex_);
    if (got <= 0) return;
    Reader in(buffer.data(), static_cast<std::size_t>(got));
    const char type = in.type();
    if (type == 'R') {
      const std::uint64_t request = in.u64();
      const int pid = in.i32();
      const int err = in.i32();
      replies_[request] = {pid, err};
      exits_.erase(pid);  // a reused process id starts afresh
    } else if (type == 'E') {
      const int pid = in.i32();
      exits_[pid] = in.i32();
    }
    changed_.notify_all();
  }
}

Result<int> ProcessKeeper::spawn(const SpawnSpec& spec) {
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid()) return fail(system_text(errno));
  const int fds[3] = {spec.stdin_fd >= 0 ? spec.stdin_fd : null.get(),
                      spec.stdout_fd >= 0 ? spec.stdout_fd : null.get(),
                      spec.stderr_fd >= 0 ? spec.stderr_fd : null.get()};
  // Held to the end of the function, so one spawn runs at a time and kill() waits for it too.
  std::lock_guard sending(send_mutex_);
  std::uint64_t request;
  {
    std::lock_guard lock(mutex_);
    if (keeper_gone_) return fail(kCannotSupervise);
    request = next_request_++;
  }
  Writer out('S');
  out.u64(request).text(spec.exe).text(spec.working).u64(spec.args.size());
  for (const auto& a : spec.args) out.text(a);
  out.u64(spec.env.size());
  for (const auto& e : spec.env) out.text(e);
  if (out.bytes().size() > kMaxMessage) return fail(system_text(E2BIG));
  if (!send_message(channel_.get(), out.bytes(), fds, 3)) return fail(kCannotSupervise);

  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return keeper_gone_ || replies_.count(request) > 0; });
  if (!replies_.count(request)) return fail(kCannotSupervise);
  const auto [pid, err] = replies_[request];
  replies_.erase(request);
  if (err != 0) return fail(system_text(err));
  return pid;
}

std::optional<int> ProcessKeeper::host_pid(int pid) const {
  if (pid <= 0) return std::nullopt;
  if (mode_ == KeeperMode::kSubreaper) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return std::nullopt;
    return pid;
  }
  struct stat ns {};
  if (::stat(("/proc/" + std::to_string(keeper_pid_) + "/ns/pid_for_children").c_str(), &ns) != 0)
    return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat theirs {};
    if (::stat(("/proc/" + name + "/ns/pid").c_str(), &theirs) != 0 || theirs.st_ino != ns.st_ino ||
        theirs.st_dev != ns.st_dev)
      continue;
    // "NSpid:" lists the id in every namespace from ours inwards; the last is the keeper's.
    std::ifstream status("/proc/" + name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("NSpid:")) continue;
      std::istringstream ids(line.substr(6));
      int id = 0, last = 0;
      while (ids >> id) last = id;
      // For example, "NSpid: 4711 7" under /proc/4711 leaves last at 7, so host_pid(7) returns
      // 4711.
      if (last == pid) found = std::stoi(name);
      break;
    }
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

// Only sends the request: the keeper ignores ids it does not track, and the end shows through
// wait().
void ProcessKeeper::kill(int pid) {
  std::lock_guard sending(send_mutex_);
  send_message(channel_.get(), Writer('K').i32(pid).bytes());
}

// Returns the raw waitpid status, so exit code 3 comes back as 768, or nothing when the timeout
// passes first. The entry stays in exits_, so waiting again gives the same answer until a new
// program gets that id.
std::optional<int> ProcessKeeper::wait(int pid, std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mutex_);
  const auto ended = [&] { return keeper_gone_ || exits_.count(pid) > 0; };
  if (timeout) {
    if (!changed_.wait_for(lock, *timeout, ended)) return std::nullopt;
  } else {
    changed_.wait(lock, ended);
  }
  // Without its keeper a process cannot outlive it: count it as killed.
  if (!exits_.count(pid)) return SIGKILL;
  return exits_[pid];
}

namespace {
std::unique_ptr<ProcessKeeper>& installed_keeper() {
  // Allocated and never deleted, so no destructor runs at process exit; the keeper is ended
  // through release_children().
  static auto* keeper = new std::unique_ptr<ProcessKeeper>();
  return *keeper;
}
}  // namespace

Status own_children(bool allow_namespace) {
  // A second call keeps the keeper already running, whatever allow_namespace says.
  if (installed_keeper()) return success();
  auto keeper = ProcessKeeper::start(allow_namespace);
  if (!keeper) return std::move(keeper).take_error();
  installed_keeper() = std::move(*keeper);
  return success();
}

ProcessKeeper* process_keeper() {
  return installed_keeper().get();
}

// Runs the destructor, which waits for the keeper to exit, so pointers from process_keeper() are
// invalid afterwards. Without a keeper it does nothing.
void release_children() {
  installed_keeper().reset();
}

}  // namespace qx::helper
