// The workspace start and its output relay against the scriptable fake helper, staged and
// started through the real path. The window, the session and the program's end are recorded.
#include "src/private_runtime/workspace_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <regex>

#include <sys/wait.h>

#include "config/build_settings.h"

#include "src/private_runtime/helper_image.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/private_runtime/workspace_start.h"
#include "testing/fake_helper_image.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kRelayWorkspace[] = "2f0c4f6e-61a8-4c4b-9a37-1d2b5a9e7c01";
// The host carries 32 hexadecimal digits and the path 64. The cases on wrong addresses change one
// part of this form at a time.
constexpr char kReadyHex[] =
    "http://qx-0123456789abcdef0123456789abcdef.localhost:8123/_desktop/"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison.
std::string read_relay_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives a step for the fake helper's script, not a bare output line: the leading "line " makes the
// helper print the rest.
std::string ready_line(const std::string& url) {
  return "line {\"stage\":\"Ready\",\"url\":\"" + url + "\",\"postgresPort\":1,\"backendPid\":2}";
}

// The desktop around one relay, as it is seen: page scripts, navigations, session calls and
// the program's end, in the order they happened.
class Desktop {
 public:
  // Every callback captures `this` and most run on the relay's thread, so the object must stay in
  // place until the relay has ended. That is why tests wait for the end before they leave its
  // scope.
  Desktop() {
    links.runtime = &runtime;
    links.session_generation = [this] { return generation.load(); };
    links.undo_account_selection = [this](std::uint64_t g) {
      record("undo");
      // Keeps the contract the relay relies on: nothing is cleared once the generation has moved,
      // and clearing raises it by exactly one, from 7 to 8. The call is recorded before the
      // decision, so "undo" appears in the events even when nothing was cleared.
      if (!undo_clears || g != generation.load()) return false;
      generation.fetch_add(1);
      return true;
    };
    links.forget_workspace = [this](const std::string& w) { record("forget " + w); };
    links.record_workspace_lease = [this](const std::string& w, std::uint64_t, std::int64_t l,
                                          std::int64_t s) {
      record("lease " + w + " " + std::to_string(l) + " " + std::to_string(s));
    };
    // A notice of kind "attention" raises the generation to 8 while the relay still holds 7, which
    // makes the lines after it stale.
    links.notify_desktop = [this](const std::string& kind) {
      record("notice " + kind);
      // Plays an account transition at this moment of the run.
      if (kind == "attention") generation.fetch_add(1);
    };
    links.evaluate_script = [this](const std::string& script) { record("script " + script); };
    links.navigate = [this](const std::string& url) {
      std::lock_guard lock(mutex);
      // The full address is kept for current_url, while the event shortens its variable part to
      // "<ready>". Whatever follows the token stays visible, as in "<ready>#desktop-settings".
      shown = url;
      events.push_back("navigate " + std::regex_replace(url,
                                                        std::regex("^http://qx-[0-9a-f]{32}"
                                                                   "\\.localhost:[0-9]+/"
                                                                   "_desktop/[0-9a-f]{64}"),
                                                        "<ready>"));
      return true;
    };
    links.current_url = [this]() -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      return shown;
    };
    links.exit = [this](int code) { record("exit " + std::to_string(code)); };
    // A promise can be set only once, so one Desktop serves one relay run.
    links.relay_ended = [this] { ended.set_value(); };
  }

  void record(std::string event) {
    // The relay's thread adds events while the test's thread may be reading them.
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // May be called once for each Desktop, since get_future throws on a second call. The time limit
  // turns a relay that hangs into a failed test.
  bool wait_for_end() { return ended.get_future().wait_for(20s) == std::future_status::ready; }

  Runtime runtime;
  WorkspaceLinks links;
  // Atomic because the relay's thread reads and raises it. The starting value is arbitrary; what
  // counts is whether it changes during a run.
  std::atomic<std::uint64_t> generation{7};
  bool undo_clears = false;
  std::mutex mutex;
  std::vector<std::string> events;
  // Starts as an address outside any workspace, so a relay that never navigated has no reason to
  // return to the accounts.
  std::string shown = "quillmar://localhost/";
  std::promise<void> ended;
};

class WorkspaceRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before the first start, so that the real start path stages the fake helper in
    // place of the built-in one.
    replace_runtime_helper_image(testing::fake_helper_image());
    // As in the desktop: a helper that went away is a failed write, not the end of us.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override {
    char tmpl[] = "/tmp/qx-relay-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    root_ = base_ / "QuillmarSchool" / "Desktop2";
    fs::create_directories(base_ / "record");
    ::setenv("QX_FAKE_HELPER_RECORD", (base_ / "record").c_str(), 1);
    ::setenv("QX_FAKE_HELPER_SCRIPT", (base_ / "script").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QX_FAKE_HELPER_RECORD");
    ::unsetenv("QX_FAKE_HELPER_SCRIPT");
    fs::remove_all(base_);
  }
  // Writes one step to a line and replaces the former script, so it has to be called before the
  // helper is started.
  void script(const std::vector<std::string>& steps) {
    std::ofstream out(base_ / "script");
    for (const auto& s : steps) out << s << '\n';
  }
  // The record folder of the one helper started so far.
  fs::path helper_record() {
    // Tries 500 times with 10 ms between, about five seconds. A folder counts only once its
    // "stdin" file exists, because the helper creates its records while the test is already
    // looking.
    for (int i = 0; i < 500; ++i) {
      for (const auto& e : fs::directory_iterator(base_ / "record"))
        if (fs::exists(e.path() / "stdin")) return e.path();
      std::this_thread::sleep_for(10ms);
    }
    // An empty path tells the caller that no helper has shown up in time.
    return {};
  }
  // Copies the record under the lock and releases it at once. It dereferences the guard unchecked,
  // so it is meant for a state that is not poisoned.
  Json progress(Desktop& d) { return (*d.runtime.state.lock())->progress; }

  fs::path base_, root_;
};

// One complete run: the steps the helper plays, how the workspace is opened, and what must remain
// in the state and in the event list afterwards.
struct RelayCase {
  const char* name;
  std::vector<std::string> steps;
  // True sends a request with the start, which makes it a registered workspace; false starts the
  // local trial.
  bool personal;
  OpenIntent intent;
  // Whether the session agrees to clear the selected account. After a cancellation this decides
  // between the paused event and the error event.
  bool undo_clears;
  Json progress;                    // at the end
  std::vector<std::string> events;  // in order
};

// Runs every case through the real start and relay and compares the final progress, the events in
// order and the emptied state. The lists are exact, so one event too many fails just as a missing
// one does.
TEST_F(WorkspaceRun, RelayTurnsHelperLinesIntoProgressEventsNavigationsAndAFinalStatus) {
  const std::string checking =
      R"(line {"stage":"Checking requirements","component":"","bytes":0,"total":0,"speed":0,"remaining":0,"eta":null})";
  const std::string download =
      R"(line {"stage":"Downloading required components","component":"postgres","bytes":400,"total":1000,"speed":250,"remaining":600,"eta":3})";
  const std::string database =
      R"(line {"stage":"Preparing private database","component":"postgres","completedSteps":2,"totalSteps":3})";
  // The page gets a reshaped record and not the helper's line: `bytes` becomes `done`, the speed
  // becomes a decimal number, and `remaining` is left out.
  const std::string checking_event =
      R"(script window.dispatchEvent(new CustomEvent('personal-workspace-progress',{detail:{"component":"","done":0,"eta":null,"speed":0.0,"stage":"Checking requirements","total":0,"unit":"bytes"}}));)";
  const std::string download_event =
      R"(script window.dispatchEvent(new CustomEvent('personal-workspace-progress',{detail:{"component":"postgres","done":400,"eta":3,"speed":250.0,"stage":"Downloading required components","total":1000,"unit":"bytes"}}));)";
  // A line that counts steps reports 2 of 3 with the unit "steps", and its missing speed and
  // remaining time arrive as null.
  const std::string database_event =
      R"(script window.dispatchEvent(new CustomEvent('personal-workspace-progress',{detail:{"component":"postgres","done":2,"eta":null,"speed":null,"stage":"Preparing private database","total":3,"unit":"steps"}}));)";
  // Belongs to the line "42": valid JSON that is no object still yields an event, filled with
  // default values.
  const std::string bare_event =
      R"(script window.dispatchEvent(new CustomEvent('personal-workspace-progress',{detail:{"component":"","done":0,"eta":null,"speed":null,"stage":"Preparing workspace","total":0,"unit":"bytes"}}));)";
  // The final status after exit code 0 or 2, unless the helper reported "Attention required"
  // itself.
  const Json stopped = {{"stage", "Stopped"}};
  const Json failed = {{"stage", "Attention required"},
                       {"detail", "The local runtime stopped. Reopen the workspace to recover."}};
  // Expected when a registered workspace ends before it was ready and its final status has no
  // detail to show.
  const std::string not_ready_error =
      R"(script window.dispatchEvent(new CustomEvent('personal-workspace-error',{detail:"The offline workspace stopped before it was ready. Try opening it again."}));)";

  // In the registered case the four lines before ready give four events, and ready gives the
  // navigation. The next "checking" line is silent because local_origin is set. At the end "undo"
  // is recorded but clears nothing, the generation stays 7, and since the window still shows a
  // "qx-" host it goes back to the accounts. A setup run never navigates, so it ends without that
  // return.
  const std::vector<RelayCase> cases = {
      {"trial: no page events, the ready address opens, the end returns to the accounts",
       {checking, download, "ready 8123", "exit 0"},
       false,
       OpenIntent::kOpen,
       false,
       stopped,
       {"navigate <ready>", "navigate quillmar://localhost/?accounts"}},
      {"registered: progress events until ready, then none",
       {checking, download, database, "line 42", "ready 8123", checking, "exit 0"},
       true,
       OpenIntent::kOpen,
       false,
       stopped,
       {checking_event, download_event, database_event, bare_event, "navigate <ready>", "undo",
        "navigate quillmar://localhost/?accounts"}},
      {"settings: the ready address opens with its fragment",
       {"ready 8123", "exit 0"},
       true,
       OpenIntent::kSettings,
       false,
       stopped,
       {"navigate <ready>#desktop-settings", "undo", "navigate quillmar://localhost/?accounts"}},
      {"setup: the ready address waits and the page is told",
       {"ready 8123", "exit 0"},
       true,
       OpenIntent::kSetup,
       false,
       stopped,
       {"script window.dispatchEvent(new Event('desktop-setup-ready'))", "undo"}},
      {"setup cancelled: paused, the cancellation is a stop",
       {checking,
        R"(line {"stage":"Preparation cancelled","component":"","bytes":0,"total":0,"speed":0,"remaining":0,"eta":null})",
        "exit 2"},
       true,
       OpenIntent::kSetup,
       false,
       stopped,
       {checking_event, "undo", "script window.dispatchEvent(new Event('desktop-setup-paused'))"}},
      {"unlock cancelled and the account cleared: the error event",
       {R"(line {"stage":"Preparation cancelled","component":"","bytes":0,"total":0,"speed":0,"remaining":0,"eta":null})",
        "exit 2"},
       true,
       OpenIntent::kOpen,
       true,
       stopped,
       {"undo", not_ready_error}},
      {"the helper's own error before ready stays and reaches the page",
       {checking, R"(line {"stage":"Attention required","detail":"Invalid unlock input."})",
        "exit 1"},
       true,
       OpenIntent::kOpen,
       false,
       Json{{"stage", "Attention required"}, {"detail", "Invalid unlock input."}},
       {checking_event, "undo",
        R"(script window.dispatchEvent(new CustomEvent('personal-workspace-error',{detail:"Invalid unlock input."}));)"}},
      {"a crash of a trial helper is the failed status",
       {checking, "exit 9"},
       false,
       OpenIntent::kOpen,
       false,
       failed,
       {}},
      {"after an account transition the workspace's lines and its end change nothing visible",
       {checking, R"(line {"notice":"attention"})", download, "ready 8123", "exit 0"},
       true,
       OpenIntent::kOpen,
       false,
       stopped,
       {checking_event, "notice attention"}},
      {"receipts, notices and the removal reach the session",
       {R"(line {"lease":1,"synced":2})", R"(line {"notice":"backup"})",
        R"(line {"personalRemoved":true})", "exit 0"},
       true,
       OpenIntent::kOpen,
       false,
       stopped,
       {std::string("lease ") + kRelayWorkspace + " 1 2", "notice backup",
        std::string("forget ") + kRelayWorkspace, "undo", not_ready_error}},
      {"ready addresses of the wrong form are only progress",
       {ready_line(std::regex_replace(kReadyHex, std::regex(":8123"), "")),
        ready_line(std::regex_replace(kReadyHex, std::regex(":8123"), ":80")),
        ready_line(std::regex_replace(kReadyHex, std::regex("0123456789abcdef0123"),
                                      "0123456789ABCDEF0123")),
        ready_line(std::string(kReadyHex) + "0"), ready_line(std::string(kReadyHex) + "/x"),
        ready_line(std::regex_replace(kReadyHex, std::regex("^http:"), "https:")),
        ready_line(std::regex_replace(kReadyHex, std::regex("qx-0"), "qy-0")), "exit 0"},
       false,
       OpenIntent::kOpen,
       false,
       stopped,
       {}},
      {"a ready address with a query is accepted; a second one only replaces the progress",
       {ready_line(std::string(kReadyHex) + "?a=1#b"), "ready 8124", "exit 0"},
       false,
       OpenIntent::kOpen,
       false,
       stopped,
       {"navigate <ready>?a=1#b", "navigate quillmar://localhost/?accounts"}},
      {"a line that is not UTF-8 ends reading; the helper fails on its next write",
       {checking, "bytes 7b22737461676522", "bytes 3a22ff227d0d0a", "sleep 300", download,
        "exit 0"},
       true,
       OpenIntent::kOpen,
       false,
       failed,
       {checking_event, "undo",
        R"(script window.dispatchEvent(new CustomEvent('personal-workspace-error',{detail:"The local runtime stopped. Reopen the workspace to recover."}));)"}},
      {"a line longer than 1 MiB ends reading",
       {checking, "line \"" + std::string((1 << 20) + 10, 'x') + "\"", "sleep 300", download,
        "exit 0"},
       false,
       OpenIntent::kOpen,
       false,
       failed,
       {}},
  };

  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.steps);
    // A new one for each case, since the runtime state, the events and the promise all belong to a
    // single run.
    Desktop desktop;
    desktop.undo_clears = c.undo_clears;
    WorkspaceStart start;
    start.intent = c.intent;
    if (c.personal) start.request = Json{{"workspace", kRelayWorkspace}, {"origin", "https://x"}};
    auto started = start_workspace(desktop.links, root_, start);
    ASSERT_TRUE(started) << started.error();
    // Must come before the checks: until the relay reports its end, its thread may still change
    // the progress and add events.
    ASSERT_TRUE(desktop.wait_for_end());
    EXPECT_EQ(progress(desktop), c.progress);
    EXPECT_EQ(desktop.seen(), c.events);
    // Taken after progress() has released its own lock, and declared after `desktop`, so the guard
    // is let go before the runtime it locks is destroyed.
    auto state = desktop.runtime.state.lock();
    EXPECT_EQ((*state)->phase, RuntimePhase::kIdle);
    EXPECT_FALSE((*state)->helper_stdin);
    EXPECT_FALSE((*state)->local_origin);
    EXPECT_FALSE((*state)->registered_workspace);
    EXPECT_FALSE((*state)->pending_url);
    // The records of this run are removed so that the next case starts with an empty folder.
    fs::remove_all(base_ / "record");
    fs::create_directories(base_ / "record");
  }
}

// Splits at each line feed and drops a last piece without one: "a\nb" gives only "a". A record
// whose last line was cut short therefore fails the comparison.
std::vector<std::string> relay_lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  return out;
}

// Looks at one started helper from both sides, through the files it records and through /proc,
// then stops it and checks every byte it was sent.
TEST_F(WorkspaceRun, TheHelperGetsItsArgumentsEnvironmentRequestAndOnlyItsTwoPipes) {
  // "wait-stop" keeps the helper alive while its descriptors, arguments and environment are
  // examined.
  script({"line {\"stage\":\"Preparing workspace\"}", "wait-stop", "exit 0"});
  // A descriptor without close-on-exec, as a toolkit or bus library might leave one.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Desktop desktop;
  WorkspaceStart start;
  // The keys are given out of order on purpose; the request must go out sorted, with "account"
  // first.
  start.request = Json{{"workspace", kRelayWorkspace}, {"origin", "https://x"}, {"account", "a b"}};
  ASSERT_TRUE(start_workspace(desktop.links, root_, start));
  ::close(leaky);
  EXPECT_EQ(progress(desktop), (Json{{"stage", "Checking requirements"}}));
  EXPECT_TRUE(is_runtime_busy(desktop.runtime));
  EXPECT_EQ(registered_workspace_state(desktop.runtime, kRelayWorkspace), 0);

  const fs::path record = helper_record();
  ASSERT_FALSE(record.empty());
  // The record folder is named after the helper's process id, which gives the test its entry under
  // /proc.
  const pid_t pid = std::stoi(record.filename().string());
  // The helper's own list of descriptors must not contain the one opened above, though it was
  // still open in this process at the start.
  EXPECT_EQ(relay_lines_of(read_relay_file(record / "fds")),
            (std::vector<std::string>{"0", "1", "2"}));
  // Seen from outside while it runs: standard input and output are pipes, standard error
  // the null device, and nothing else is open.
  std::vector<std::string> open;
  // The fake helper's own record files are its own, not the desktop's.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code gone;  // a descriptor the fake closes meanwhile is no matter
    const std::string target = fs::read_symlink(e.path(), gone).string();
    if (!gone && !target.starts_with((base_ / "record").string()))
      open.push_back(e.path().filename().string() + " " + target);
  }
  // A directory listing has no fixed order; sorted, the entries for 0, 1 and 2 stand at those
  // places.
  std::sort(open.begin(), open.end());
  // An assertion that ends the test, because the lines below index the three entries.
  ASSERT_EQ(open.size(), 3u) << ::testing::PrintToString(open);
  EXPECT_TRUE(open[0].starts_with("0 pipe:"));
  EXPECT_TRUE(open[1].starts_with("1 pipe:"));
  EXPECT_EQ(open[2], "2 /dev/null");

  // The order is part of what the helper depends on: root folder, "stable", signer hash, feed
  // address and the mode, which is "registered" because a request was given.
  EXPECT_EQ(relay_lines_of(read_relay_file(record / "args")),
            (std::vector<std::string>{root_.string(), "stable", build::kSignerSha256,
                                      build::kFeedUrl, "registered"}));
  // A SHA-256 value written in hexadecimal has 64 digits.
  EXPECT_EQ(std::string(build::kSignerSha256).size(), 64u);
  const auto env = relay_lines_of(read_relay_file(record / "env"));
  // Counted and not merely searched for, so that a variable passed twice also fails. The process
  // id is that of the starting process, not of the helper.
  EXPECT_EQ(std::count(env.begin(), env.end(), "QX_DESKTOP_VERSION=2.1.8"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "QX_DESKTOP_PID=" + std::to_string(::getpid())), 1);

  // The request line, compact with its keys in order, then the stop line and the end.
  stop_active_workspace(desktop.runtime);
  EXPECT_EQ(progress(desktop)["stage"], "Stopping safely");
  EXPECT_EQ(progress(desktop)["stopping"], true);
  ASSERT_TRUE(desktop.wait_for_end());
  // Read after the end, when the record is complete. The whole text is compared, so anything
  // written besides the request line and the stop line would show.
  EXPECT_EQ(read_relay_file(record / "stdin"),
            std::string(R"({"account":"a b","origin":"https://x","workspace":")") +
                kRelayWorkspace + "\"}\nstop\n");
  EXPECT_EQ(progress(desktop), (Json{{"stage", "Stopped"}}));
}

// Every script waits for the stop first, so its lines arrive when helper_stdin is gone from the
// state. The relay then drops the late attention line and holds only the cancellation.
TEST_F(WorkspaceRun, OnceAStopIsRequestedOnlyACancellationIsStillHeld) {
  // In the first case nothing is held and exit 0 gives "Stopped". In the second the cancellation
  // is held, but exit 2 replaces it with a plain "Stopped", without its note. In the third exit 1
  // turns the held cancellation into the failed status.
  struct Case {
    std::vector<std::string> steps;
    nlohmann::json progress;
  } cases[] = {
      {{"wait-stop", R"(line {"stage":"Attention required","detail":"late"})",
        R"(line {"stage":"Stopped"})", "exit 0"},
       {{"stage", "Stopped"}}},
      {{"wait-stop", R"(line {"stage":"Attention required","detail":"late"})",
        R"(line {"stage":"Preparation cancelled","note":1})", "exit 2"},
       {{"stage", "Stopped"}}},
      {{"wait-stop", R"(line {"stage":"Preparation cancelled","note":1})", "exit 1"},
       {{"stage", "Attention required"},
        {"detail", "The local runtime stopped. Reopen the workspace to recover."}}},
  };
  for (const auto& c : cases) {
    script(c.steps);
    Desktop desktop;
    ASSERT_TRUE(start_workspace(desktop.links, root_, {}));
    stop_active_workspace(desktop.runtime);
    ASSERT_TRUE(desktop.wait_for_end());
    EXPECT_EQ(progress(desktop), c.progress);
  }
}

// Walks one runtime through three states in which a start is refused, each with its own sentence:
// active, stopping and closing.
TEST_F(WorkspaceRun, StartsAreRefusedWhileAnotherRunsStopsOrTheDesktopCloses) {
  // The sleep after the stop keeps the old helper alive, so the next start meets a workspace that
  // is still stopping.
  script({"wait-stop", "sleep 300", "exit 0"});
  Desktop desktop;
  ASSERT_TRUE(start_workspace(desktop.links, root_, {}));
  auto second = start_workspace(desktop.links, root_, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A workspace is already active.");
  stop_active_workspace(desktop.runtime);
  second = start_workspace(desktop.links, root_, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "The previous workspace is stopping. Wait for it to finish before trying again.");
  // The helper still runs here, so the exit is left to the relay, which makes it after reaping the
  // helper.
  stop_workspace_and_exit(desktop.runtime, desktop.links.exit);
  second = start_workspace(desktop.links, root_, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Desktop is closing. Wait for it to finish.");
  ASSERT_TRUE(desktop.wait_for_end());
  // Just one event: when the program closes, the relay skips the undo, the page events and the
  // navigation.
  EXPECT_EQ(desktop.seen(), std::vector<std::string>{"exit 0"});
}

TEST_F(WorkspaceRun, AQuitEndsTheProgramWhenTheHelperEndsWhateverItSaidAndEvenWhenDamaged) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged lock" : "sound lock");
    // An attention line and a failing exit code must not change the outcome: the program still
    // ends with code 0.
    script({"wait-stop", R"(line {"stage":"Attention required","detail":"x"})", "exit 1"});
    Desktop desktop;
    ASSERT_TRUE(start_workspace(desktop.links, root_, {}));
    // From now on lock() gives the relay no guard, so it stops reading at the next line and
    // records the end through lock_even_if_poisoned.
    if (damaged) desktop.runtime.state.lock()->poison();
    stop_workspace_and_exit(desktop.runtime, desktop.links.exit);
    EXPECT_TRUE(desktop.seen().empty());
    ASSERT_TRUE(desktop.wait_for_end());
    // The exit comes once and from the relay, also when the state could no longer be locked in the
    // normal way.
    EXPECT_EQ(desktop.seen(), std::vector<std::string>{"exit 0"});
  }
}

// Covers a start that fails after the helper was launched: the caller gets the error, the state is
// as before, and no process remains. In the last check -1 means that there is no child at all; an
// unreaped one would give its process id and a running one 0.
TEST_F(WorkspaceRun, ARequestLineThatCannotBeWrittenEndsTheNewHelper) {
  // The helper ends at once, so its standard input has no reader when the request comes.
  script({"no-request", "exit 0"});
  Desktop desktop;
  WorkspaceStart start;
  // The padding of 1 MiB is far more than a pipe holds by default, so the write cannot complete
  // into the buffer before the helper is gone.
  start.request = Json{{"workspace", kRelayWorkspace}, {"pad", std::string(1 << 20, 'x')}};
  auto started = start_workspace(desktop.links, root_, start);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Cannot open the registered workspace.");
  EXPECT_FALSE(is_runtime_busy(desktop.runtime));
  // The progress is null, as before any start, so the page sees no trace of the failed attempt.
  EXPECT_EQ(progress(desktop), Json(nullptr));
  // It was reaped: no child of this process is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace qx
