/*
 * Runs child processes through the ProcessKeeper, with a pipe for each standard stream and one
 * reader thread each for output and errors, which hand lines to the caller's handlers. start_child
 * returns the running child; run_child takes the same path but waits for the end within one
 * deadline and returns the trimmed output or an error. Input is written only after the readers
 * have started, so a child that writes while it is still being fed does not block on a full pipe.
 * Handlers run on the reader threads, so whatever they use must outlive the child object, whose
 * destruction joins those threads.
 */
#include "helper/child_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "helper/process_keeper.h"

extern char** environ;

namespace qx::helper {
namespace {

constexpr std::size_t kOutputLimit = 4096;
// These match the start of a name in any case, so PGHOST and pgdata are both dropped; the names
// below must match whole.
constexpr std::string_view kScrubbedPrefixes[] = {"PG", "TRIAL_", "PYTHON", "DJANGO"};
constexpr std::string_view kScrubbedNames[] = {"DATABASE_URL", "PERSONAL_CONNECTION"};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads one stream line by line on its own thread until it ends or is stopped.
class StreamReader {
 public:
  StreamReader(UniqueFd fd, int stop, LineHandler handler)
      : fd_(std::move(fd)), stop_(stop), handler_(std::move(handler)) {
    // Started in the constructor's body, when all the members the thread uses have been set up.
    thread_ = std::thread([this] { read(); });
  }
  // Only waits: unless the stream has ended or the stop event has been written first, this blocks.
  ~StreamReader() { thread_.join(); }

  // Stays false for a reader that was stopped, since its last lines were dropped.
  bool ended() const { return ended_.load(); }

 private:
  void deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Without a handler the lines are discarded, but the pipe is still emptied.
    if (!handler_ || handler_failed_) return;
    // A handler that fails loses the stream's later lines, but the stream is still drained
    // so that the child never blocks on a full pipe.
    try {
      handler_(std::string(line));
    } catch (...) {
      // Only the reader thread touches this flag, so it needs no lock.
      handler_failed_ = true;
    }
  }
  void read() {
    std::string pending;
    std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      pollfd watch[2] = {{fd_.get(), POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(watch, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Checked before reading, so a stop wins even when more output is waiting.
      if (watch[1].revents & POLLIN) return;  // stopped: the rest is dropped
      const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      // End of stream and a read error are treated alike: what is pending is still delivered and
      // the stream counts as ended.
      if (got <= 0) break;
      pending.append(buffer.data(), static_cast<std::size_t>(got));
      // Each byte is looked at once, however long a line grows.
      std::size_t start = 0;
      // With "ab\ncd" pending, "ab" is delivered, "cd" is kept and `scanned` becomes 2, so the
      // next search begins at the first new byte.
      for (std::size_t end; (end = pending.find('\n', scanned)) != std::string::npos;) {
        deliver(std::string_view(pending).substr(start, end - start));
        start = scanned = end + 1;
      }
      pending.erase(0, start);
      scanned = pending.size();
    }
    // The last line may lack its line feed.
    if (!pending.empty()) deliver(pending);
    // Set after the last delivery, so whoever sees it true knows that the handler has returned for
    // every line.
    ended_.store(true);
  }

  UniqueFd fd_;
  // Borrowed from KeptChild, which keeps it open until both readers are joined.
  int stop_;
  LineHandler handler_;
  bool handler_failed_ = false;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// Ties a kept process to its two readers. Destroying it stops the readers but does not kill the
// process; a caller that gives up must call kill() first.
class KeptChild : public RunningChild {
 public:
  KeptChild(ProcessKeeper& keeper, int pid, UniqueFd stop, UniqueFd out, UniqueFd err,
            LineHandler on_line, LineHandler on_error)
      : keeper_(keeper), pid_(pid), stop_(std::move(stop)) {
    try {
      out_ = std::make_unique<StreamReader>(std::move(out), stop_.get(), std::move(on_line));
      err_ = std::make_unique<StreamReader>(std::move(err), stop_.get(), std::move(on_error));
    } catch (...) {
      stop_readers();  // a reader already running would otherwise never be joined
      throw;
    }
  }
  ~KeptChild() override { stop_readers(); }

  int pid() const override { return pid_; }
  bool has_exited() override {
    return keeper_.wait(pid_, std::chrono::milliseconds(0)).has_value();
  }
  void kill() override { keeper_.kill(pid_); }
  // Returns the exit code, or 128 plus the signal number for a killed child, so SIGKILL (9) gives
  // 137. No value means that the keeper reported no end within the time-out.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout) override {
    const auto status = keeper_.wait(pid_, timeout);
    if (!status) return std::nullopt;
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return 128 + WTERMSIG(*status);
  }
  // Polls every 5 ms. The readers are checked before the clock, so streams that have already ended
  // give true even past the deadline.
  bool wait_for_output(std::chrono::steady_clock::time_point deadline) override {
    while (!(out_->ended() && err_->ended())) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void stop_readers() {
    const std::uint64_t one = 1;
    // Nobody reads the event back, so it stays readable and this one write wakes both readers.
    [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
    // Each reset joins its thread; after both, no handler is running or will run. A reader that
    // was never made is simply skipped.
    out_.reset();
    err_.reset();
  }

  ProcessKeeper& keeper_;
  int pid_;
  UniqueFd stop_;
  std::unique_ptr<StreamReader> out_;
  std::unique_ptr<StreamReader> err_;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// kFailed leaves its cause in errno, which the caller must save before making another call.
enum class Written { kAll, kFailed, kTimedOut };

// Writes everything, giving up at `deadline` (if any) when the reader takes nothing: a child
// that never reads its input must not hold the run past its time-out.
Written write_all(int fd, const char* data, std::size_t size, Deadline deadline) {
  // Only a run with a deadline makes the pipe non-blocking. Without one, write() itself waits and
  // EAGAIN does not arise, which is why the deadline can be dereferenced below.
  if (deadline && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    return Written::kFailed;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Written::kFailed;
    // Rounded up so that the last fraction of a millisecond still waits 1 ms instead of spinning
    // with a zero time-out.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Written::kTimedOut;
    pollfd watch{fd, POLLOUT, 0};
    // A wait is cut to 60 seconds so that the count fits an int; afterwards the loop tries the
    // write again and recomputes what is left.
    if (::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000))) < 0 &&
        errno != EINTR)
      return Written::kFailed;
  }
  return Written::kAll;
}

std::string file_name(const std::string& exe) {
  return std::filesystem::path(exe).filename().string();
}

std::string timed_out(const std::string& exe) {
  return file_name(exe) + " timed out.";
}

// Text of white space alone gives an empty string.
std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

Status check_argument(std::string_view arg) {
  if (arg.find_first_of("\"\r\n") != std::string_view::npos)
    return fail("Invalid process argument.");
  return success();
}

// Inherited entries are filtered, but those in `extra` are added as given: an inherited PGHOST is
// dropped while one passed by the caller goes through. Replacement compares names with case,
// unlike the scrubbing.
std::vector<std::string> child_environment(
    const char* const* inherited, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (const char* const* entry = inherited; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' counts as a name in full.
    const std::string_view name = text.substr(0, text.find('='));
    bool scrub = false;
    for (auto prefix : kScrubbedPrefixes) scrub = scrub || starts_with_ignoring_case(name, prefix);
    for (auto exact : kScrubbedNames) scrub = scrub || equals_ignoring_case(name, exact);
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!scrub && !replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : extra) out.push_back(key + "=" + value);
  return out;
}

// Reduces an error line to its exception type and, for a missing module, that module's name; the
// rest of the message is left out. In "psycopg.OperationalError: no route" the first word ends at
// a dot, so the search resumes after it and returns "OperationalError ", with the space kept
// although no module follows.
std::optional<std::string> error_identifier(std::string_view line) {
  for (std::size_t start = 0; start <= line.size(); ++start) {
    if (start > 0 && line[start - 1] != '.') continue;
    std::size_t end = start;
    while (end < line.size() && is_letter(line[end])) ++end;
    if (end >= line.size() || line[end] != ':') continue;
    const std::string_view type = line.substr(start, end - start);
    // The length tests require something before the suffix, so a bare "Error:" does not count.
    const bool named = (type.size() > 5 && type.ends_with("Error")) ||
                       (type.size() > 9 && type.ends_with("Exception"));
    if (!named) continue;
    // strchr also finds the terminating NUL of its list, hence the separate test for '\0'.
    std::size_t at = end + 1;
    while (at < line.size() && std::strchr(" \t\r\n\v\f", line[at]) && line[at] != '\0') ++at;
    std::string module;
    constexpr std::string_view kNoModule = "No module named '";
    if (line.substr(at).starts_with(kNoModule)) {
      std::size_t name_end = at + kNoModule.size();
      while (name_end < line.size() && (is_letter(line[name_end]) ||
                                        std::isdigit(static_cast<unsigned char>(line[name_end])) ||
                                        line[name_end] == '_' || line[name_end] == '.'))
        ++name_end;
      // The name counts only if the closing quote follows directly: 'a.b' is taken, 'a-b' is not.
      if (name_end > at + kNoModule.size() && name_end < line.size() && line[name_end] == '\'')
        module = std::string(line.substr(at + kNoModule.size(), name_end - at - kNoModule.size()));
    }
    return std::string(type) + " " + module;
  }
  return std::nullopt;
}

namespace {

Result<std::unique_ptr<RunningChild>> start_kept_child(const ChildCommand& command,
                                                       LineHandler on_line, LineHandler on_error,
                                                       Deadline deadline) {
  for (const auto& arg : command.args)
    if (auto valid = check_argument(arg); !valid) return std::move(valid).take_error();
  ProcessKeeper* keeper = process_keeper();
  if (!keeper) return fail(kCannotSupervise);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(system_text(errno));
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(system_text(errno));
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return fail(system_text(errno));
  UniqueFd err_read(err[0]), err_write(err[1]);
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.valid()) return fail(system_text(errno));

  SpawnSpec spec{
      command.exe,   command.args,    command.working, child_environment(environ, command.env),
      in_read.get(), out_write.get(), err_write.get()};
  auto pid = keeper->spawn(spec);
  if (!pid) return std::move(pid).take_error();
  // The child's ends must be closed here: a write end left open would keep its reader from ever
  // seeing the end, and an open read end would hide that the child no longer takes input.
  in_read.reset();
  out_write.reset();
  err_write.reset();

  auto child =
      std::make_unique<KeptChild>(*keeper, *pid, std::move(stop), std::move(out_read),
                                  std::move(err_read), std::move(on_line), std::move(on_error));
  if (command.input) {
    // "serve-unlocked" as the sole argument gets a bare line feed after its input; every other
    // command gets CR LF.
    const bool raw = command.args.size() == 1 && command.args[0] == "serve-unlocked";
    std::string bytes = *command.input + (raw ? "\n" : "\r\n");
    const Written written = write_all(in_write.get(), bytes.data(), bytes.size(), deadline);
    // Saved at once, because the calls that follow may change errno.
    const int e = errno;
    // The unlock input must not linger in memory.
    ::explicit_bzero(bytes.data(), bytes.size());
    in_write.reset();
    if (written == Written::kTimedOut) {
      child->kill();
      return fail(timed_out(command.exe));
    }
    // EPIPE means that the child closed its input early, which is not a failure here; its exit
    // code tells how it went.
    if (written == Written::kFailed && e != EPIPE) {
      child->kill();
      return fail(system_text(e));
    }
  }
  // Without input, closing the pipe gives the child an immediate end of file.
  in_write.reset();
  return std::unique_ptr<RunningChild>(std::move(child));
}

}  // namespace

// Has no deadline, so writing the input can wait as long as the child does not read it.
Result<std::unique_ptr<RunningChild>> start_child(const ChildCommand& command, LineHandler on_line,
                                                  LineHandler on_error) {
  return start_kept_child(command, std::move(on_line), std::move(on_error), std::nullopt);
}

Result<std::string> run_child(const ChildCommand& command, std::chrono::milliseconds timeout,
                              LineHandler on_output) {
  // One deadline covers the input, the exit and the remaining output, so these waits do not add
  // up.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string name = file_name(command.exe);
  std::mutex mutex;
  std::string output;
  std::optional<std::string> error_id;
  // Both handlers hold references to the locals above, so `child` is declared after them and is
  // destroyed first on every return.
  LineHandler on_line = [&](const std::string& line) {
    // With a handler of the caller's, nothing is collected and a successful run returns an empty
    // text.
    if (on_output) return on_output(line);
    std::lock_guard lock(mutex);
    // Tested before adding, so lines stay whole and the text may pass the limit: at 4000 bytes a
    // 500-byte line still goes in, giving 4501, and the next is dropped.
    if (output.size() < kOutputLimit) output += line + "\n";
  };
  LineHandler on_error = [&](const std::string& line) {
    if (auto id = error_identifier(line)) {
      std::lock_guard lock(mutex);
      // A later identifier replaces an earlier one, so the last in the error stream is reported.
      error_id = std::move(id);
    }
  };
  auto child = start_kept_child(command, on_line, on_error, deadline);
  if (!child) return std::move(child).take_error();

  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Feeding the input may have used up the time; the wait is then zero, which still notices a
  // child that has already exited.
  const auto code = (*child)->wait(std::max(left, std::chrono::milliseconds(0)));
  if (!code) {
    (*child)->kill();
    return fail(timed_out(command.exe));
  }
  // pg_ctl's server keeps the inherited output open; for everything else the output is read
  // to its end, but never past the run's deadline (a descendant may hold the pipe open).
  if (!equals_ignoring_case(name, "pg_ctl")) (*child)->wait_for_output(deadline);
  child->reset();  // the readers have stopped; the texts below are final

  if (*code != 0)
    return fail(name + " failed (" + std::to_string(*code) + "). " + error_id.value_or(""));
  return trimmed(output);
}

}  // namespace qx::helper
