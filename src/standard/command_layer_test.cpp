/*
 * Checks the command table, argument decoding and the route from a bridge call to its answer. The
 * table and decoding tests use the lookup and decoder directly; the dispatch tests send calls
 * through the bridge and read one string that a recording reply makes from resolve or reject. The
 * reader keeps the main loop turning until an answer is in or ten seconds pass. No window is
 * opened, so a dispatched body ends at the welcome guard, and the error text shows which check
 * came first.
 */
#include "src/standard/command_layer.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/event_pump.h"
#include "platform/main_loop.h"
#include "src/browser_auth/browser_auth_state.h"
#include "src/private_runtime/runtime_state.h"
#include "src/standard/shell_commands.h"

namespace qx {
namespace {

// A misspelt name throws and fails the test instead of decoding against a wrong entry.
const CommandSpec& spec(const std::string& name) {
  for (const auto& s : command_table())
    if (s.name == name) return s;
  throw std::logic_error("no such command");
}

// Keeps outcome and text in one string; the mutex is needed because a task may answer while the
// main thread polls.
class RecordingReply : public platform::BridgeReply {
 public:
  void resolve(std::string json) override { set("resolved " + json); }
  void reject(std::string text) override { set("rejected " + text); }
  // Task commands read the window on the main thread, so keep its loop turning meanwhile.
  std::string get() {
    platform::pump_events_until([this] { return answered(); }, std::chrono::seconds(10));
    // Locked after the pump has returned: answered() takes the same non-recursive mutex, so
    // holding it across the pump would deadlock.
    std::lock_guard lock(mutex_);
    return answer_.value_or("<none>");
  }

 private:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(text);
  }
  bool answered() {
    std::lock_guard lock(mutex_);
    return answer_.has_value();
  }
  std::mutex mutex_;
  std::optional<std::string> answer_;
};

TEST(CommandTable, SixteenCommandsSixOnTheMainThread) {
  EXPECT_EQ(command_table().size(), 16u);
  std::set<std::string> main_thread;
  for (const auto& s : command_table())
    if (s.main_thread) main_thread.insert(s.name);
  // Comparing the whole set catches a command moved in either direction between main thread and
  // task, whatever the table order.
  EXPECT_EQ(main_thread,
            (std::set<std::string>{"cancel_local_workspace", "local_workspace_progress",
                                   "cancel_browser_sign_in", "desktop_sign_in_stage",
                                   "open_desktop_updates", "open_school_link"}));
}

// An optional argument may be absent or null and unknown keys are ignored, but a required one
// given as null counts as missing. In the last case a valid 19-character object is followed by a
// zero byte and more text; a decoder that stopped at the zero byte would accept it.
TEST(CommandArgs, DecodingFollowsTheTable) {
  struct Case {
    std::string command, args;
    std::string error;  // empty: decodes
  } cases[] = {
      {"standard_sign_in", "{}", ""},
      {"standard_sign_in", R"({"school":null,"account":null})", ""},
      {"standard_sign_in", R"({"school":"demo","unknown":1})", ""},
      {"standard_sign_in", R"({"school":7})",
       "invalid args `school` for command `standard_sign_in`: expected a string"},
      {"prepare_local_workspace", "{}",
       "invalid args `assisted` for command `prepare_local_workspace`: command "
       "prepare_local_workspace missing required key assisted"},
      {"prepare_local_workspace", R"({"assisted":null})",
       "invalid args `assisted` for command `prepare_local_workspace`: command "
       "prepare_local_workspace missing required key assisted"},
      {"prepare_local_workspace", R"({"assisted":"yes"})",
       "invalid args `assisted` for command `prepare_local_workspace`: expected a boolean"},
      {"prepare_local_workspace", R"({"assisted":true})", ""},
      {"continue_school_account", R"({"key":"a.b.c","credential":null,"new_pin":"123456"})", ""},
      {"open_school_link", "[]", "invalid args for command `open_school_link`: expected an object"},
      {"open_school_link", "not json",
       "invalid args for command `open_school_link`: expected an object"},
      {"open_school_link", std::string(R"({"destination":"a"})") + '\0' + "junk",
       "invalid args for command `open_school_link`: expected an object"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_command_args(spec(c.command), c.args);
    EXPECT_EQ(decoded ? std::string() : decoded.error(), c.error) << c.command << " " << c.args;
  }
  auto pin = decode_command_args(spec("continue_school_account"),
                                 R"({"key":"a.b.c","new_pin":"123456","credential":"654321"})");
  ASSERT_TRUE(pin);
  EXPECT_FALSE(pin->text("newPin"));  // the snake-case spelling is not the argument
  EXPECT_EQ(pin->text("credential"), "654321");
  auto restore = decode_command_args(spec("prepare_local_workspace"), R"({"assisted":false})");
  EXPECT_FALSE(restore->flag("restore"));
  EXPECT_EQ(restore->flag("assisted"), false);
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::mark_main_thread();
    app_.states().manage<BrowserAuth>();
    app_.states().manage<Runtime>();
  }
  // Takes the full route through the bridge, including the origin check, which own_page false
  // makes fail. The reply is shared so that a late answer can still find it.
  std::string call(const std::string& command, const std::string& args, bool own_page = true) {
    auto reply = std::make_shared<RecordingReply>();
    command_bridge(app_)(platform::BridgeCall{"main", command, args, own_page}, reply);
    return reply->get();
  }
  Application app_{{}};
};

TEST_F(Dispatch, UnknownAndNearMissNamesAreNotTaken) {
  for (std::string name : {"desktop_sign_in_stag", "Desktop_sign_in_stage",
                           "desktop_sign_in_stage ", "desktopSignInStage", ""}) {
    auto reply = std::make_shared<RecordingReply>();
    // A false return leaves the call to the bridge, which supplies the not-found text below. For
    // the empty name that text has two spaces after the word command.
    EXPECT_FALSE(invoke_desktop_command(app_, {"main", name, "{}", true}, reply)) << name;
    EXPECT_EQ(call(name, "{}"), "rejected command " + name + " not found");
  }
}

TEST_F(Dispatch, CallsFromOtherPagesAreRefusedBeforeAnything) {
  EXPECT_EQ(call("desktop_sign_in_stage", "{}", false),
            "rejected Open this action from the desktop welcome screen.");
  // An unknown name gets the same refusal as a known one, so the origin check comes before the
  // name lookup.
  EXPECT_EQ(call("no_such_command", "{}", false),
            "rejected Open this action from the desktop welcome screen.");
}

TEST_F(Dispatch, GuardRunsFirstAndArgumentsBeforeTheBody) {
  // No window shows the welcome page here, so every body stops at the guard.
  EXPECT_EQ(call("open_school_link", R"({"destination":"nowhere"})"),
            "rejected Cannot identify the welcome window.");
  // The unknown destination above got as far as the guard; here the missing key is reported
  // instead, so decoding precedes the body.
  EXPECT_EQ(call("open_school_link", "{}"),
            "rejected invalid args `destination` for command `open_school_link`: command "
            "open_school_link missing required key destination");
  // Task commands are answered from their task.
  EXPECT_EQ(call("saved_school_accounts", "{}"), "rejected Cannot identify the welcome window.");
  EXPECT_EQ(call("prepare_local_workspace", R"({"restore":true})"),
            "rejected invalid args `assisted` for command `prepare_local_workspace`: command "
            "prepare_local_workspace missing required key assisted");
}

// Addresses are compared by their ending alone. Names must match exactly: other case, a trailing
// space or newline, or a word from the address such as contact gives none.
TEST(SchoolLinks, ExactDestinationsOnly) {
  EXPECT_TRUE(school_link_address("support")->ends_with("/contact/"));
  EXPECT_TRUE(school_link_address("privacy")->ends_with("/privacy/"));
  EXPECT_TRUE(school_link_address("register")->ends_with("/onboard"));
  EXPECT_TRUE(school_link_address("recovery")->ends_with("/password-reset"));
  for (std::string bad : {"Support", "support ", "", "contact", "recovery\n"})
    EXPECT_FALSE(school_link_address(bad)) << bad;
}

}  // namespace
}  // namespace qx
