// A scriptable stand-in for the runtime helper, for the desktop's workspace tests. The desktop
// stages and starts it exactly like the real helper; what it does comes from a script.
//
// QX_FAKE_HELPER_SCRIPT names the script, one step per line:
//   line <text>      writes <text> and CR LF to standard output
//   bytes <hex>      writes these bytes as they are (no line end added)
//   ready <port>     writes a ready line for a fresh workspace host on that port
//   sleep <ms>       waits
//   ignore-stop      from now on the stop line and the end of input are not obeyed
//   wait-stop        waits for the stop line or the end of standard input (or forever when
//                    they are ignored)
//   wait-file <path> waits until <path> exists, or until the run is asked to stop (a test
//                    holds the helper at a step for as long as it needs)
//   child <tag>      starts a child, which starts a grandchild in its own session, both with
//                    <tag> in their command lines, under the helper's process keeper
//   exit <code>      ends with that code (the end of the script ends with 0)
//   no-request       as the first step: a registered run does not read its request first
//   legacy-review <top>   runs the real `legacy-review` verb over the installation planted
//                    below <top> and ends with its exit code
//   legacy-tools <path>   runs the real `legacy-tools` verb, its save dialog answering <path>
//                    (or "cancel") at once, and ends with its exit code
// QX_FAKE_HELPER_UPDATE_SCRIPT is the script of update operations (last argument "update-…");
// without it they end at once with exit code 0 and record nothing.
// QX_FAKE_HELPER_RECORD names a folder where it records, in a folder named by its process id:
// `args` (one per line), `env` (one per line), `fds` (its open descriptors as it started) and
// `stdin` (everything read from standard input).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/random_id.h"
#include "helper/child_runner.h"
#include "helper/process_keeper.h"
#include "helper/program.h"

extern char** environ;

namespace {

std::string open_descriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    out += entry->d_name;
    out += '\n';
  }
  ::closedir(dir);
  return out;
}

bool write_out(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(1, rest.data(), rest.size());
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string random_hex(std::size_t digits) {
  std::string out;
  while (out.size() < digits) out += qx::random_guid_hex().value();
  return out.substr(0, digits);
}

struct Input {
  std::atomic<bool> stop{false};
  std::string record;  // where standard input is recorded; empty for nowhere
};

// Reads standard input, recording it, until a whole line has been read or the input ends.
// Answers whether a line ended.
bool read_line(Input* input) {
  char c;
  while (::read(0, &c, 1) == 1) {
    if (!input->record.empty()) std::ofstream(input->record, std::ios::app) << c;
    if (c == '\n') return true;
  }
  return false;
}

// Reads the rest of standard input: any line or the end of input asks the run to stop.
void read_input(Input* input) {
  while (read_line(input)) input->stop.store(true);
  input->stop.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fds = open_descriptors();
  std::vector<std::string> args(argv + 1, argv + argc);
  // An update operation (the desktop's automatic check runs one at every start) follows its
  // own script; without one it ends at once with nothing to report, apart from the workspace
  // runs that a test is watching.
  const bool update = !args.empty() && args.back().starts_with("update-");
  const char* update_script = std::getenv("QX_FAKE_HELPER_UPDATE_SCRIPT");
  if (update && !update_script) return 0;
  const char* record_root = std::getenv("QX_FAKE_HELPER_RECORD");
  static Input input;
  if (record_root) {
    const std::string dir = std::string(record_root) + "/" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/fds") << fds;
    std::ofstream a(dir + "/args");
    for (const auto& arg : args) a << arg << '\n';
    std::ofstream e(dir + "/env");
    for (char** v = environ; *v; ++v) e << *v << '\n';
    input.record = dir + "/stdin";
    std::ofstream(input.record).flush();
  }
  const char* script_path = update ? update_script : std::getenv("QX_FAKE_HELPER_SCRIPT");
  std::vector<std::string> steps;
  bool starts_children = false;
  {
    std::ifstream script(script_path ? script_path : "");
    for (std::string step; std::getline(script, step);) {
      starts_children = starts_children || step.starts_with("child ");
      steps.push_back(step);
    }
  }
  // The keeper must be set up while this process still has a single thread.
  if (starts_children && !qx::helper::own_children()) return 3;
  const bool registered = args.size() == 5 && args[4] == "registered";
  // Like the real helper, a registered run reads its request before it says anything, unless
  // the script plays a helper that never reads it (`no-request`).
  const bool reads_request = registered && (steps.empty() || steps.front() != "no-request");
  if (reads_request && !read_line(&input)) input.stop.store(true);
  std::thread(read_input, &input).detach();

  bool ignore_stop = false;
  std::vector<std::unique_ptr<qx::helper::RunningChild>> children;
  for (const std::string& step : steps) {
    const auto space = step.find(' ');
    const std::string verb = step.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
    if (verb == "line") {
      if (!write_out(rest + "\r\n")) return 1;
    } else if (verb == "bytes") {
      if (!write_out(from_hex(rest))) return 1;
    } else if (verb == "ready") {
      const std::string url =
          "http://qx-" + random_hex(32) + ".localhost:" + rest + "/_desktop/" + random_hex(64);
      if (!write_out("{\"stage\":\"Ready\",\"url\":\"" + url + "\",\"postgresPort\":5432," +
                     "\"backendPid\":" + std::to_string(::getpid()) + "}\r\n"))
        return 1;
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (verb == "ignore-stop") {
      ignore_stop = true;
    } else if (verb == "wait-stop") {
      while (ignore_stop || !input.stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (verb == "wait-file") {
      while (::access(rest.c_str(), F_OK) != 0 && (ignore_stop || !input.stop.load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (verb == "child") {
      auto child = qx::helper::start_child(
          {"/bin/sh",
           {"-c", "setsid /bin/sleep 1001." + rest + " & exec /bin/sleep 1002." + rest},
           "/",
           {},
           std::nullopt},
          {});
      if (!child) return 4;
      children.push_back(std::move(*child));
    } else if (verb == "legacy-review" || verb == "legacy-tools") {
      qx::helper::HelperOutput output(1);
      qx::helper::ProgramServices services;
      services.output = &output;
      services.legacy_machine = qx::helper::LegacyMachine::planted(rest);
      services.save_dialog =
          [rest](const qx::platform::SaveDialogRequest&) -> qx::Result<std::optional<std::string>> {
        if (rest == "cancel") return std::optional<std::string>();
        return std::optional<std::string>(rest);
      };
      const int code = qx::helper::run_program({verb}, services);
      std::fflush(nullptr);
      std::_Exit(code);
    } else if (verb == "exit") {
      qx::helper::release_children();
      std::fflush(nullptr);
      std::_Exit(std::stoi(rest));
    }
  }
  qx::helper::release_children();
  std::_Exit(0);
}
