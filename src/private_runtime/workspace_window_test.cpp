// A workspace in the real main window: the fake helper reports a ready address on a local
// server under a qx-<hex>.localhost name, the window loads it, and when the helper ends the
// window goes back to the accounts.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/url.h"
#include "config/app_config.h"
#include "config/build_settings.h"
#include "platform/async_runtime.h"
#include "platform/event_pump.h"
#include "platform/main_loop.h"
#include "src/browser_auth/browser_auth_state.h"
#include "src/desktop_session/main_window.h"
#include "src/desktop_session/navigation_facts.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/helper_image.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/private_runtime/runtime_state.h"
#include "src/standard/command_layer.h"
#include "testing/fake_helper_image.h"
#include "testing/local_http_server.h"
#include "testing/page_script.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test a temporary home and a loaded main window. A test writes the file "script" to
// set what the next helper does, invokes commands from the page with run(), pumps events until the
// effect shows, and reads record/<pid> for the arguments, environment and input that helper
// received.
class WorkspaceWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::init_ui(nullptr, nullptr));
    testing::use_fake_helper();
  }

  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/qx-workspace-window-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    testing::use_fake_helper_files(home_);
    platform::mark_main_thread();
    app_.set_context(config::build_context());
    app_.states().manage<BrowserAuth>();
    app_.states().manage<Session>();
    app_.states().manage<Runtime>();
    // Set before the window exists, so the first load is already seen. Tests wait on loaded_ to
    // learn where the window has gone.
    app_.main_load_observer = [this](const std::string& url) { loaded_ = url; };
    app_.set_web_host(platform::create_web_host({.scheme = "quillmar",
                                                 .assets = testing::app_origin_assets(),
                                                 .bridge = command_bridge(app_)}));
    ASSERT_TRUE(setup_main_window(app_, navigation_facts(app_)).ok());
    window_ = app_.window("main");
    // Tests call window.quillmarDesktop straight away, so the accounts page has to be loaded
    // before they begin.
    ASSERT_TRUE(
        platform::pump_events_until([&] { return loaded_ == "quillmar://localhost/"; }, 30s));
  }

  void TearDown() override {
    testing::forget_fake_helper_files();
    // With an error code given, remove_all reports a failure there instead of throwing out of
    // TearDown.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // The body runs as an async function body: it may await, and what it returns comes back as JSON,
  // with null as nullptr.
  nlohmann::json run(const std::string& body) { return testing::run_page_script(*window_, body); }

  fs::path home_;
  // Never deleted, so a detached relay thread that outlives its test still finds the runtime state
  // it points to.
  Application& app_ = *new Application({});
  platform::WebWindow* window_ = nullptr;
  std::string loaded_;
};

TEST_F(WorkspaceWindow, TheReadyAddressOfTheHelperLoadsInTheMainWindow) {
  testing::LocalHttpServer server("text/html", "<!doctype html><title>local school</title>");
  // The helper's script, one step per line: print a progress line, report ready on the server's
  // port, wait for the stop line, then exit with 0. This test kills the helper while it waits, so
  // the last step is not reached.
  std::ofstream(home_ / "script") << "line {\"stage\":\"Starting local services\"}\n"
                                  << "ready " << server.port() << "\nwait-stop\nexit 0\n";

  // A null answer says only that the helper was started. The ready address comes later through the
  // relay thread, which is why the test goes on pumping events.
  EXPECT_EQ(run("return await window.quillmarDesktop.invoke('prepare_local_workspace', "
                "{assisted: false});"),
            nullptr);
  // regex_match needs the whole address to fit: 32 hex digits in the host name, the server's own
  // port, and 64 hex digits as the last part of the path.
  const std::regex ready("http://qx-[0-9a-f]{32}\\.localhost:" + std::to_string(server.port()) +
                         "/_desktop/[0-9a-f]{64}");
  ASSERT_TRUE(platform::pump_events_until([&] { return std::regex_match(loaded_, ready); }, 30s))
      << loaded_;
  EXPECT_EQ(run("return document.title;"), "local school");
  const auto address = parse_url(loaded_);
  ASSERT_TRUE(address);
  // Comparing the whole log shows that the server got exactly one request, for the path of the
  // ready address.
  EXPECT_EQ(server.log(), std::vector<std::string>{"GET " + address->path});
  Runtime& runtime = app_.states().get<Runtime>();
  EXPECT_TRUE(is_local_workspace_url(runtime, *address));
  EXPECT_EQ((*runtime.state.lock())->phase, RuntimePhase::kReady);

  // The helper dies while the window shows its school: the window returns to the accounts.
  pid_t helper = 0;
  // Each helper's record folder is named after its pid. One helper ran in this test, so the loop
  // finds one entry.
  for (const auto& e : fs::directory_iterator(home_ / "record"))
    helper = std::stoi(e.path().filename().string());
  ASSERT_GT(helper, 0);
  // SIGKILL cannot be handled, so the helper ends without any farewell and the desktop has to
  // notice the end by itself.
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  ASSERT_TRUE(
      platform::pump_events_until([&] { return loaded_ == "quillmar://localhost/?accounts"; }, 30s))
      << loaded_;
  // The progress outlives the run: the runtime is no longer busy, yet the message stays so that
  // the accounts page can still ask for it.
  EXPECT_EQ(
      (*runtime.state.lock())->progress,
      (nlohmann::json{{"stage", "Attention required"},
                      {"detail", "The local runtime stopped. Reopen the workspace to recover."}}));
  EXPECT_FALSE(is_runtime_busy(runtime));
}

// A file that does not exist reads as an empty string, because the iterator over a failed stream
// is at its end at once. The polling loops below rely on this while a helper has not yet written
// its record.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// First tries pairs of saved files that must be refused, each with its exact sentence and without
// leaving the runtime busy. Then it saves a good pair and follows one reopened workspace from the
// request line on the helper's input to its stop.
TEST_F(WorkspaceWindow, ReopeningThePreviousVersionsWorkspaceChecksItsTwoFilesExactly) {
  const fs::path app_data = home_ / "data" / app_.context().identifier;
  fs::create_directories(app_data);
  const std::string origin = std::string("https://oakridge.") + build::kSchoolDomain;
  const std::string personal = R"({"workspace":"2f0c4f6e-61a8-4c4b-9a37-1d2b5a9e7c01","origin":")" +
                               origin + R"(","account":"a1","school":"s1","accounts_v2":"1"})";
  // A file given as nullopt is not written at all. The sentences tell the stages apart: an
  // unreadable origin counts as none saved, text that does not parse is invalid, and text that
  // parses but does not fit the origin asks for a new sign-in. The origin is compared untrimmed,
  // so one trailing line feed is enough to refuse it.
  struct Case {
    const char* name;
    std::optional<std::string> origin_file, personal_file;
    bool locking;
    nlohmann::json outcome;
  } cases[] = {
      {"nothing saved",
       std::nullopt,
       std::nullopt,
       false,
       {{"error", "Sign in online to authorise a workspace first."}}},
      {"no personal connection",
       origin,
       std::nullopt,
       false,
       {{"error", "No registered offline workspace is saved."}}},
      {"origin not UTF-8",
       std::string("https://oak\xff"),
       personal,
       false,
       {{"error", "Sign in online to authorise a workspace first."}}},
      {"origin with a line break",
       origin + "\n",
       personal,
       false,
       {{"error", "Sign in to verify the saved school."}}},
      {"not a school origin",
       std::string("https://example.com"),
       R"({"origin":"https://example.com"})",
       false,
       {{"error", "Sign in to verify the saved school."}}},
      {"an array",
       origin,
       std::string("[1]"),
       false,
       {{"error", "Sign in to verify the saved school."}}},
      {"another origin",
       origin,
       R"({"origin":"https://elm.)" + std::string(build::kSchoolDomain) + "\"}",
       false,
       {{"error", "Sign in to verify the saved school."}}},
      {"a worker, even null",
       origin,
       R"({"origin":")" + origin + R"(","worker":null})",
       false,
       {{"error", "Sign in to verify the saved school."}}},
      {"not JSON", origin, std::string("{oops"), false, {{"error", "Invalid offline workspace."}}},
      {"two values",
       origin,
       std::string("{} {}"),
       false,
       {{"error", "Invalid offline workspace."}}},
      {"an account session is ending",
       origin,
       personal,
       true,
       {{"error", "Select your saved school account."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go first, so a case that leaves one out does not find the one written by the case
    // before it.
    fs::remove(app_data / "online-session.origin");
    fs::remove(app_data / "online-session.personal");
    if (c.origin_file) std::ofstream(app_data / "online-session.origin") << *c.origin_file;
    if (c.personal_file) std::ofstream(app_data / "online-session.personal") << *c.personal_file;
    // The case that sets this has a good pair of files, so the flag alone accounts for its
    // refusal.
    app_.states().get<Session>().locking = c.locking;
    // Success and failure are both returned as data, so a case that wrongly succeeds shows up as a
    // value object in the comparison instead of ending the script.
    EXPECT_EQ(run("try { return { value: await window.quillmarDesktop.invoke("
                  "'reopen_registered_workspace', {}) }; } catch (e) { return { error: e }; }"),
              c.outcome);
    EXPECT_FALSE(is_runtime_busy(app_.states().get<Runtime>()));
  }
  // The last case left the flag set, and the good pair below would be refused with it.
  app_.states().get<Session>().locking = false;

  // The saved connection goes to the helper whole, as one compact line; the files stay.
  // It lingers after the stop line, so the stopping status can be read before it ends.
  std::ofstream(home_ / "script") << "wait-stop\nsleep 3000\nexit 0\n";
  std::ofstream(app_data / "online-session.origin") << origin;
  // The space in front and the line feed behind are allowed around JSON, unlike in the origin
  // file. They must not reach the helper, as the comparison of its input shows.
  std::ofstream(app_data / "online-session.personal") << " " << personal << "\n";
  EXPECT_EQ(run("return await window.quillmarDesktop.invoke('reopen_registered_workspace', {});"),
            nullptr);
  Runtime& runtime = app_.states().get<Runtime>();
  EXPECT_EQ(registered_workspace_state(runtime, "2f0c4f6e-61a8-4c4b-9a37-1d2b5a9e7c01"), 0);
  fs::path record;
  // The request is a single line, so a line feed at the end of the recorded input means that all
  // of it has arrived. Comparing earlier could catch half a line.
  ASSERT_TRUE(platform::pump_events_until(
      [&] {
        for (const auto& e : fs::directory_iterator(home_ / "record")) record = e.path();
        const std::string input = record.empty() ? "" : read_all(record / "stdin");
        return !input.empty() && input.back() == '\n';
      },
      10s));
  // The saved text starts with the workspace and the helper gets the account first, because the
  // request is parsed and written again with sorted keys: account, accounts_v2, origin, school,
  // workspace.
  EXPECT_EQ(read_all(record / "stdin"),
            R"({"account":"a1","accounts_v2":"1","origin":")" + origin +
                R"(","school":"s1","workspace":"2f0c4f6e-61a8-4c4b-9a37-1d2b5a9e7c01"})" + "\n");
  // The arguments are recorded one per line. Cutting from the last "registered" and finding only
  // that word and a line feed shows that the mode is the final argument.
  EXPECT_EQ(read_all(record / "args").substr(read_all(record / "args").rfind("registered")),
            "registered\n");
  EXPECT_TRUE(fs::exists(app_data / "online-session.origin"));
  EXPECT_TRUE(fs::exists(app_data / "online-session.personal"));

  // A second start while it runs is refused by the start itself.
  EXPECT_EQ(run("try { return await window.quillmarDesktop.invoke('prepare_local_workspace', "
                "{assisted: true}); } catch (e) { return e; }"),
            "A workspace is already active.");
  // Cancelling answers before the helper has ended. The helper's three seconds of sleep after the
  // stop line leave time to read the stopping progress below.
  EXPECT_EQ(run("return await window.quillmarDesktop.invoke('cancel_local_workspace', {});"),
            nullptr);
  EXPECT_EQ(run("return await window.quillmarDesktop.invoke('local_workspace_progress', {});"),
            (nlohmann::json{{"stage", "Stopping safely"},
                            {"stopping", true},
                            {"detail",
                             "Close any open file picker. Desktop will finish the current "
                             "operation and release the workspace."}}));
  // Waiting for the end here also keeps TearDown from removing the folder under a helper that
  // still runs.
  ASSERT_TRUE(platform::pump_events_until([&] { return !is_runtime_busy(runtime); }, 10s));
}

// Saved connections that are faulty in their bytes or their place on disk, tried while a
// workspace runs: each gives its sentence, the desktop keeps running, and the running helper is
// neither stopped nor sent anything.
TEST_F(WorkspaceWindow, FaultySavedConnectionsLeaveARunningWorkspaceAlone) {
  const fs::path app_data = home_ / "data" / app_.context().identifier;
  fs::create_directories(app_data);
  // Holds the targets of the links, outside the folder the desktop reads, so that following a link
  // would find valid content.
  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string origin = std::string("https://oakridge.") + build::kSchoolDomain;
  // Left without its closing brace so that cases can append further members before they close the
  // object.
  const std::string head = R"({"workspace":"2f0c4f6e-61a8-4c4b-9a37-1d2b5a9e7c01","origin":")" +
                           origin + R"(","account":"a1")";
  const std::string valid = head + "}";
  // The brackets balance, so the text is well-formed and depth is the only reason to refuse it.
  // Code that recursed once per level, in parsing or in freeing the value, would need 60,000
  // nested calls.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  // The same depth with objects: {"a":{"a": and so on around a single 1, then as many closing
  // braces.
  const std::string deep_objects = [] {
    std::string text;
    for (int i = 0; i < 60000; ++i) text += R"({"a":)";
    return text + "1" + std::string(60000, '}');
  }();

  // This helper stays until it is told to stop, so the runtime is busy through all the cases
  // below.
  std::ofstream(home_ / "script") << "wait-stop\nexit 0\n";
  ASSERT_EQ(run("return await window.quillmarDesktop.invoke('prepare_local_workspace', "
                "{assisted: false});"),
            nullptr);
  Runtime& runtime = app_.states().get<Runtime>();
  fs::path record;
  // The pid is known only from the record folder, which may appear a little after the command has
  // answered.
  ASSERT_TRUE(platform::pump_events_until(
      [&] {
        for (const auto& e : fs::directory_iterator(home_ / "record")) record = e.path();
        return !record.empty();
      },
      10s));
  const pid_t helper = std::stoi(record.filename().string());

  const std::string no_workspace = "No registered offline workspace is saved.";
  const std::string invalid = "Invalid offline workspace.";
  // Each case places its own file, since some need a link or a folder and not just other bytes.
  // The last one is valid and gets as far as the start, which refuses it because a workspace is
  // active; the others must fail earlier, with a sentence about the file.
  struct Case {
    const char* name;
    std::function<void()> place;
    std::string error;
  } cases[] = {
      {"nested 60,000 arrays deep",
       [&] {
         std::ofstream(app_data / "online-session.personal") << head << ",\"x\":" << deep << "}";
       },
       invalid},
      {"nested 60,000 objects deep",
       [&] {
         std::ofstream(app_data / "online-session.personal")
             << head << ",\"x\":" << deep_objects << "}";
       },
       invalid},
      {"a bare deep array", [&] { std::ofstream(app_data / "online-session.personal") << deep; },
       invalid},
      {"a byte order mark",
       [&] { std::ofstream(app_data / "online-session.personal") << "\xEF\xBB\xBF" << valid; },
       invalid},
      {"the origin twice",
       [&] {
         // The second origin differs from the saved one. A reader that kept it would answer with
         // the sentence for another school; the expected answer is the one for invalid text, so
         // the repeated key itself is refused.
         std::ofstream(app_data / "online-session.personal")
             << head << R"(,"origin":"https://elm.example"})";
       },
       invalid},
      {"a link to a valid file",
       [&] {
         // The target is valid, so only the link can be the reason, and it is treated as if
         // nothing were saved.
         std::ofstream(elsewhere / "personal") << valid;
         fs::create_symlink(elsewhere / "personal", app_data / "online-session.personal");
       },
       no_workspace},
      {"over a mebibyte",
       [&] {
         // Trailing spaces keep the JSON valid, so size alone decides: 1 << 20 is 1,048,576
         // spaces, and the text in front takes the file over the mebibyte.
         std::ofstream(app_data / "online-session.personal") << valid << std::string(1 << 20, ' ');
       },
       no_workspace},
      {"a folder", [&] { fs::create_directories(app_data / "online-session.personal"); },
       no_workspace},
      {"a valid file", [&] { std::ofstream(app_data / "online-session.personal") << valid; },
       "A workspace is already active."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a file, a link or a folder. remove_all handles each of them
    // and removes a link without touching its target.
    fs::remove_all(app_data / "online-session.personal");
    std::ofstream(app_data / "online-session.origin", std::ios::trunc) << origin;
    c.place();
    // Returns null on success, which equals none of the expected sentences, so a reopen that goes
    // through fails the case.
    EXPECT_EQ(run("try { await window.quillmarDesktop.invoke('reopen_registered_workspace', {}); "
                  "return null; } catch (e) { return e; }"),
              c.error);
    EXPECT_TRUE(is_runtime_busy(runtime));
    // Signal 0 delivers nothing and only tests that the process exists.
    EXPECT_EQ(::kill(helper, 0), 0);
  }
  // An origin file that is a link is no origin at all.
  fs::remove_all(app_data / "online-session.personal");
  // The personal file is an ordinary valid one again, which leaves the linked origin as the only
  // fault.
  std::ofstream(app_data / "online-session.personal") << valid;
  fs::remove(app_data / "online-session.origin");
  std::ofstream(elsewhere / "origin") << origin;
  fs::create_symlink(elsewhere / "origin", app_data / "online-session.origin");
  EXPECT_EQ(run("try { await window.quillmarDesktop.invoke('reopen_registered_workspace', {}); "
                "return null; } catch (e) { return e; }"),
            "Sign in online to authorise a workspace first.");

  // The running helper was sent nothing, and it still answers its stop.
  EXPECT_EQ(read_all(record / "stdin"), "");
  // The script exits only after its stop line, so reaching the idle state shows that the helper
  // still listens after all the refusals.
  EXPECT_EQ(run("return await window.quillmarDesktop.invoke('cancel_local_workspace', {});"),
            nullptr);
  ASSERT_TRUE(platform::pump_events_until([&] { return !is_runtime_busy(runtime); }, 10s));
}

// The user's data folder may itself be a link (a data folder kept on another disk): the listing
// and reopening read the previous version's files through it alike. Reopening then reaches the
// workspace start, whose staging refuses to run the helper from any linked location.
TEST_F(WorkspaceWindow, ADataFolderReachedThroughALinkReadsTheSavedConnection) {
  const fs::path real = home_ / "real-data";
  const fs::path app_data = real / app_.context().identifier;
  fs::create_directories(app_data);
  // Only the data folder is reached through a link; the application's folder and the two files in
  // it are ordinary.
  fs::create_directory_symlink(real, home_ / "linked-data");
  ::setenv("XDG_DATA_HOME", (home_ / "linked-data").c_str(), 1);
  const std::string origin = std::string("https://oakridge.") + build::kSchoolDomain;
  std::ofstream(app_data / "online-session.origin") << origin;
  const auto reopen = [&] {
    return run(
        "try { await window.quillmarDesktop.invoke('reopen_registered_workspace', {}); "
        "return null; } catch (e) { return e; }");
  };

  // With just the origin file saved, the listing reports the earlier connection but no personal
  // one.
  const nlohmann::json listing =
      run("return await window.quillmarDesktop.invoke('saved_school_accounts', {});");
  EXPECT_EQ(listing["legacy"], true) << listing;
  EXPECT_EQ(listing["legacyPersonal"], false);
  EXPECT_EQ(reopen(), "No registered offline workspace is saved.");
  // The answer changes from nothing saved to invalid, which shows that the content was read
  // through the link.
  std::ofstream(app_data / "online-session.personal") << "{oops";
  EXPECT_EQ(reopen(), "Invalid offline workspace.");
  // The workspace and the origin are enough for a connection to be accepted; the account and the
  // school are left out here.
  std::ofstream(app_data / "online-session.personal", std::ios::trunc)
      << R"({"workspace":"2f0c4f6e-61a8-4c4b-9a37-1d2b5a9e7c01","origin":")" << origin << "\"}";
  EXPECT_EQ(run("return await window.quillmarDesktop.invoke('saved_school_accounts', {});")
                ["legacyPersonal"],
            true);
  // The files have now passed and the sentence comes from staging the helper. start_workspace
  // returns that error before it records anything, so the runtime is still idle.
  EXPECT_EQ(reopen(), "The runtime directory cannot contain linked folders.");
  EXPECT_FALSE(is_runtime_busy(app_.states().get<Runtime>()));
}

// Follows the two storage commands from an absent runtime root to a measured one, then through a
// clean-up that the helper refuses and one that it completes.
TEST_F(WorkspaceWindow, StorageCommandsMeasureAndHaveTheHelperCleanUp) {
  const auto call = [&](const std::string& command) {
    return run("try { return { value: await window.quillmarDesktop.invoke('" + command +
               "', {}) }; } catch (e) { return { error: e }; }");
  };
  // No runtime root: nothing to measure and nothing to clean, and no helper is staged.
  EXPECT_EQ(call("desktop_storage"), (nlohmann::json{{"value", nlohmann::json::array()}}));
  EXPECT_EQ(call("remove_unused_runtime"), (nlohmann::json{{"value", nullptr}}));
  const fs::path root = home_ / "data" / "QuillmarSchool" / "Desktop2";
  // Asking must not create the folder either.
  EXPECT_FALSE(fs::exists(root));

  fs::create_directories(root / "Registered" / "w");
  std::ofstream(root / "Registered" / "w" / "data") << "12345";
  // The 5 bytes are the length of the "12345" written above, listed under a readable name and not
  // the folder's own.
  EXPECT_EQ(
      call("desktop_storage"),
      (nlohmann::json{{"value", {{{"name", "Protected personal workspace"}, {"bytes", 5}}}}}));
  // The helper refuses the clean-up (something is retained): the one sentence for it.
  std::ofstream(home_ / "script") << "exit 1\n";
  EXPECT_EQ(call("remove_unused_runtime"),
            (nlohmann::json{{"error",
                             "Storage retained. A workspace, partial download or unverified "
                             "component needs review."}}));
  std::ofstream(home_ / "script", std::ios::trunc) << "exit 0\n";
  EXPECT_EQ(call("remove_unused_runtime"), (nlohmann::json{{"value", nullptr}}));
  // Two helpers are expected, the refused clean-up and the completed one. The call made before the
  // root existed must not have started a third.
  int runs = 0;
  for (const auto& e : fs::directory_iterator(home_ / "record")) {
    ++runs;
    // A clean-up passes the same five positions as a workspace start, with "clean" as the mode.
    EXPECT_EQ(read_all(e.path() / "args"), root.string() + "\nstable\n" + build::kSignerSha256 +
                                               "\n" + build::kFeedUrl + "\nclean\n");
    // The installed catalog's desktop bounds are checked against this desktop's version.
    const std::string env = "\n" + read_all(e.path() / "env");
    EXPECT_NE(env.find(std::string("\nQX_DESKTOP_VERSION=") + build::kVersion + "\n"),
              std::string::npos);
  }
  EXPECT_EQ(runs, 2);
}

// Storage calls wait for the file system and for the helper without holding a task thread:
// with as many clean-ups running as the pool has task threads (their helpers held until the
// test lets them end), and then 32 inventories in flight, another command answers as fast as when
// nothing else runs (eight answers in a row, on average within 50 ms of the same eight with nothing
// in flight).
TEST_F(WorkspaceWindow, StorageCallsInFlightDoNotDelayOtherCommands) {
  const fs::path root = home_ / "data" / "QuillmarSchool" / "Desktop2";
  // Eight workspaces of 20 small files give each inventory 160 files to visit, and the eight
  // entries counted at the end.
  for (int w = 0; w < 8; ++w) {
    const fs::path workspace = root / "Workspaces" / ("t" + std::to_string(w));
    fs::create_directories(workspace);
    for (int f = 0; f < 20; ++f) std::ofstream(workspace / std::to_string(f)) << "12345";
  }
  std::ofstream(home_ / "script") << "exit 0\n";
  ASSERT_EQ(run("return await window.quillmarDesktop.invoke('remove_unused_runtime', {});"),
            nullptr);  // the helper is staged before the calls race
  // Each clean-up's helper runs until the test lets it end.
  const fs::path release = home_ / "release";
  // The helpers ignore a stop and wait for the release file, so the test alone decides when the
  // clean-ups can end.
  std::ofstream(home_ / "script", std::ios::trunc)
      << "ignore-stop\nwait-file " << release.string() << "\nexit 0\n";
  const auto helpers = [&] {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(home_ / "record"), {}));
  };
  // Counts the staging run above, so that the wait below looks only for new helpers.
  const std::size_t before = helpers();

  // Kept on window so that later scripts can use them. answer() turns a rejection into a value, so
  // one failed call does not break Promise.all, and mean() sends its eight calls one after
  // another.
  const std::string define = R"(
    const q = window.quillmarDesktop;
    window.answer = (command) => q.invoke(command, {}).then(v => ({ value: v }), e => ({ error: e }));
    window.timed = async () => {
      const start = performance.now();
      await window.answer('saved_school_accounts');
      return performance.now() - start;
    };
    window.mean = async () => {
      const list = [];
      for (let i = 0; i < 8; ++i) list.push(await window.timed());
      return list.reduce((a, b) => a + b) / list.length;
    };
  )";
  // Taken on the same page before any clean-up is in flight, so the speed of the machine drops out
  // of the difference checked below.
  const double quiet = run(define + "return await window.mean();").get<double>();

  // However the test ends, the held helpers are let go, and have ended before the folder with
  // the file they wait for is removed.
  struct Release {
    // Its destructor also runs when an ASSERT returns early, and before TearDown. For each
    // recorded pid it waits at most 500 times 10 ms, about five seconds, so a stuck helper cannot
    // hang the test.
    fs::path file, record;
    ~Release() {
      std::ofstream(file) << "go";
      for (const auto& e : fs::directory_iterator(record)) {
        const pid_t pid = std::stoi(e.path().filename().string());
        for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  } release_at_end{release, home_ / "record"};
  // If each clean-up held a task thread, this many would leave none to answer another command.
  const std::size_t cleanups = platform::task_thread_count();
  // The promises are stored without being awaited, so the script returns while the clean-ups are
  // still running.
  ASSERT_EQ(run("window.cleanups = []; for (let i = 0; i < " + std::to_string(cleanups) +
                "; ++i) window.cleanups.push(window.answer('remove_unused_runtime'));"
                "return null;"),
            nullptr);
  // Measured once every helper runs: staging and starting them is work, not waiting.
  ASSERT_TRUE(platform::pump_events_until([&] { return helpers() == before + cleanups; }, 30s));
  // The inventories are sent before the timing and awaited after it, so they compete with the
  // measured calls. The flag is read straight after the timing, before anything could release the
  // helpers.
  const auto outcome = testing::run_page_script(*window_, R"(
    let ended = false;
    window.cleanupsEnded = Promise.all(window.cleanups).then(list => { ended = true; return list; });
    const inventories = [];
    for (let i = 0; i < 32; ++i) inventories.push(window.answer('desktop_storage'));
    const loaded = await window.mean();
    const running = !ended;
    return { loaded, running, inventories: await Promise.all(inventories) };
  )",
                                                30s);
  ASSERT_TRUE(outcome.is_object()) << outcome.dump();
  EXPECT_TRUE(outcome["running"].template get<bool>());  // measured while every helper ran
  // Both are means in milliseconds: 5 quiet and 40 loaded differ by 35 and pass, while 5 and 60
  // differ by 55 and fail.
  EXPECT_LT(outcome["loaded"].template get<double>() - quiet, 50.0)
      << "quiet " << quiet << " ms, with storage calls in flight " << outcome["loaded"] << " ms";
  std::ofstream(release) << "go";
  // Picks up the promise stored by the earlier script. Each clean-up must have completed with
  // null, so holding them back has turned none into an error.
  const auto cleaned = run("return await window.cleanupsEnded;");
  EXPECT_EQ(cleaned, nlohmann::json(std::vector<nlohmann::json>(
                         cleanups, nlohmann::json{{"value", nullptr}})));
  const auto& inventories = outcome["inventories"];
  ASSERT_EQ(inventories.size(), 32u);
  // Nothing changes the workspaces meanwhile, so inventories taken at the same time must all
  // agree.
  for (const auto& inventory : inventories) EXPECT_EQ(inventory, inventories[0]);
  ASSERT_TRUE(inventories[0].contains("value")) << inventories[0].dump();
  EXPECT_EQ(inventories[0]["value"].size(), 8u);
}

}  // namespace
}  // namespace qx
