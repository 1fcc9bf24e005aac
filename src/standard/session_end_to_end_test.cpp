// Session flows end to end in the real window against the fake school: continuing a saved
// account, lock, switch and disconnect through the school's reserved pages, the failures of
// continuing, and the one-time carry-over of the previous version's session. Runs inside
// with-school-network with a real keyring, like the browser sign-in test.
#include "testing/session_window_fixture.h"

#include <signal.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <future>
#include <sstream>

#include "platform/async_runtime.h"
#include "src/desktop_session/controller/end_session.h"
#include "src/desktop_session/controller/restore_session.h"
#include "src/desktop_session/profile/browser_profile.h"
#include "testing/task_pool.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// These paths do double duty: requests_to uses them to pick out recorded requests, and the
// overrides use the restore and connect paths to choose which reply to replace.
constexpr char kRestorePath[] = "/api/v1/auth/desktop/session/restore/";
constexpr char kLogoutPath[] = "/api/v1/auth/desktop/session/logout/";
constexpr char kConnectPath[] = "/api/v1/desktop/offline/connect/";

// The stages build on each other: each begins with the account and store as the stage before left
// them, so a stage can't be moved or removed without changing the counts and states checked later.
TEST_F(SessionEndToEnd, ContinueLockSwitchAndDisconnect) {
  school_->control("config", {{"offline_approved", false}});  // an online account
  sign_in({{"school", "oakridge"}});
  const Account signed_in = stored_account();
  const AccountKey key = account_key(signed_in);
  const auto token = saved_token(signed_in);
  ASSERT_TRUE(token);

  // Continue after a restart: the school restores the saved session, which is adopted.
  as_after_restart();
  // Read after the simulated restart, so the comparison below measures what continuing does and
  // not what the restart did.
  const std::uint64_t before_continue = session().generation.load();
  EXPECT_EQ(invoke("continue_school_account", {{"key", key}}),
            nlohmann::json({{"value", nullptr}}));
  ASSERT_TRUE(
      platform::pump_events_until([&] { return loaded(origin_ + "/desktop/session"); }, 20s));
  const auto restores = requests_to(kRestorePath);
  ASSERT_EQ(restores.size(), 1u);
  // The cookie must carry the token read from the store before the restart, which ties this
  // request to the saved account. A substring search is used because the header may hold other
  // cookies as well.
  EXPECT_NE(testing::recorded_header(restores[0], "Cookie").find("__Host-qx-desktop=" + *token),
            std::string::npos);
  // The first dereference gives the optional selection, the second the key inside it. The
  // single-star checks further down therefore ask whether an account is selected at all.
  EXPECT_EQ(**selected_account_key(session()), key);
  EXPECT_TRUE(session().online_verified.load());
  EXPECT_GT(session().generation.load(), before_continue);

  // Lock from the school's page. The ending waits for the operation permit, which this test
  // holds for a moment: meanwhile the window is hidden and the account's state recorded.
  {
    // The permit is held until the closing brace. The ending can finish after that, which is why
    // the wait for the welcome page stands outside the block.
    auto held = session().operation_permit.try_acquire();
    ASSERT_TRUE(held);
    // Cleared before the navigation, so that page loads recorded earlier can't stand in for the
    // ones this ending causes.
    loads_.clear();
    school_page_goes_to("/desktop/lock");
    // The permit is still held here, so seeing the flag in the store proves that the lock is
    // recorded before the ending gets the permit, not after.
    ASSERT_TRUE(platform::pump_events_until([&] { return stored_account().online_locked; }, 20s));
    EXPECT_FALSE(main().visible());
    EXPECT_TRUE(session().locking.load());
    EXPECT_FALSE(session().online_verified.load());
    EXPECT_FALSE(*selected_account_key(session()));
    // A second lock while this one is under way does nothing at all.
    const std::uint64_t generation = session().generation.load();
    // Called directly while locking is still true. A second ending that got past that flag would
    // show up as another step of the generation.
    end_online_session(app_, "main", false, kWelcome);
    EXPECT_EQ(session().generation.load(), generation);
  }
  wait_for_welcome_with_accounts();
  Account locked = stored_account();
  EXPECT_TRUE(locked.online_locked);
  EXPECT_FALSE(locked.resume_id);
  EXPECT_FALSE(locked.signed_out);
  // Approval and lease survive a lock unchanged. Disconnecting, further down, resets both, and
  // this is the main difference between the two endings in the store.
  EXPECT_EQ(locked.approved, signed_in.approved);
  EXPECT_EQ(locked.lease, signed_in.lease);
  EXPECT_TRUE(fs::exists(token_file(locked)));  // a lock keeps the token file
  EXPECT_TRUE(school_cookies().empty());        // the browser profile was cleared
  // Locking does not log out at the school, which fits with keeping the token file. The logout
  // request belongs to disconnecting.
  EXPECT_TRUE(requests_to(kLogoutPath).empty());
  const auto listing = invoke("saved_school_accounts", nlohmann::json::object());
  ASSERT_EQ(listing["value"]["accounts"].size(), 1u);
  EXPECT_EQ(listing["value"]["accounts"][0]["key"], key);
  EXPECT_EQ(listing["value"]["accounts"][0]["onlineLocked"], true);
  EXPECT_EQ(listing["value"]["busy"], false);

  // A locked account opens online only through the browser, which restores its own session.
  EXPECT_EQ(invoke("continue_school_account", {{"key", key}}),
            nlohmann::json({{"error", "Use browser sign-in to unlock this account."}}));
  sign_in({{"account", key}});
  // The count was one after the first continue. It is two now, so the refused continue and the
  // browser sign-in together added a single restore.
  EXPECT_EQ(requests_to(kRestorePath).size(), 2u);
  EXPECT_FALSE(stored_account().online_locked);

  // Switch: the same ending as a lock.
  loads_.clear();
  school_page_goes_to("/desktop/switch");
  wait_for_welcome_with_accounts();
  EXPECT_TRUE(stored_account().online_locked);
  EXPECT_FALSE(*selected_account_key(session()));

  // Disconnect: signed out, token file removed, the session logged out at the school.
  sign_in({{"account", key}});
  const Account open = stored_account();
  // Read before disconnecting, because the token file is gone afterwards and the logout request
  // still has to be compared with this token.
  const auto open_token = saved_token(open);
  ASSERT_TRUE(open_token);
  const std::size_t logouts = requests_to(kLogoutPath).size();
  loads_.clear();
  school_page_goes_to("/desktop/disconnected");
  wait_for_welcome_with_accounts();
  const Account out = stored_account();
  EXPECT_TRUE(out.signed_out);
  EXPECT_FALSE(out.approved);
  EXPECT_EQ(out.lease, 0u);
  EXPECT_FALSE(out.resume_id);
  EXPECT_FALSE(fs::exists(token_file(out)));
  const auto logout = requests_to(kLogoutPath);
  // Exactly one logout was added, so the last recorded request is the one this disconnect sent,
  // and its cookie can be checked.
  ASSERT_EQ(logout.size(), logouts + 1);
  EXPECT_NE(
      testing::recorded_header(logout.back(), "Cookie").find("__Host-qx-desktop=" + *open_token),
      std::string::npos);
  EXPECT_TRUE(school_cookies().empty());
  // A signed-out account gets a different sentence from a locked one, although both have to go
  // back to the browser.
  EXPECT_EQ(invoke("continue_school_account", {{"key", key}}),
            nlohmann::json({{"error", "Sign in again."}}));
}

// The cases run from failures that leave the account usable to the 401 that signs it out. The 401
// has to come last, since the other cases need an account that can still be continued.
TEST_F(SessionEndToEnd, ContinueFailuresLeaveStoreAndSessionAsTheyWere) {
  school_->control("config", {{"offline_approved", false}});
  sign_in({{"school", "oakridge"}});
  const AccountKey key = account_key(stored_account());
  as_after_restart();
  // The name is there to identify a failing case, and the sentence must match the whole error.
  // Each override has times set to 1, so it is used up by the one request its case makes and does
  // not leak into the next.
  struct Case {
    const char* name;
    nlohmann::json override;
    std::string sentence;
  } cases[] = {
      {"school fails",
       {{"path", kRestorePath}, {"status", 500}, {"times", 1}},
       "Your school is temporarily unavailable."},
      {"payment required",
       {{"path", kRestorePath}, {"status", 402}, {"times", 1}},
       "Your school is temporarily unavailable."},
      {"not JSON",
       {{"path", kRestorePath}, {"status", 200}, {"body", "<html>"}, {"times", 1}},
       "Invalid session response."},
  };
  // On this online path 500 and 402 share one sentence, while a 200 whose body is not JSON has its
  // own. The offline path below treats 402 differently.
  for (const auto& c : cases) {
    // The whole index is compared, not just this account's record, so any stray write by a failed
    // continue is caught.
    const Index before = stored_index();
    const std::uint64_t generation = session().generation.load();
    school_->control("override", c.override);
    EXPECT_EQ(invoke("continue_school_account", {{"key", key}}),
              nlohmann::json({{"error", c.sentence}}))
        << c.name;
    EXPECT_EQ(stored_index(), before) << c.name;
    // A failed continue must not move the generation: a change of it is what makes a pending
    // continue give up, as the delayed reply further down shows.
    EXPECT_EQ(session().generation.load(), generation) << c.name;
    EXPECT_FALSE(*selected_account_key(session())) << c.name;
    // The permit has to come back on the failing paths too. If one case kept it, the next would be
    // refused with "An account operation is in progress." and never reach its own failure.
    EXPECT_TRUE(session().operation_permit.available()) << c.name;
  }

  // Refusals before anything is asked of the school.
  {
    auto held = session().operation_permit.try_acquire();
    EXPECT_EQ(invoke("continue_school_account", {{"key", key}}),
              nlohmann::json({{"error", "An account operation is in progress."}}));
  }
  // The flag is set by hand and reset right after the check, as is the selected account below, so
  // that each refusal has a single cause and the delayed continue starts unhindered.
  session().locking = true;
  EXPECT_EQ(invoke("continue_school_account", {{"key", key}}),
            nlohmann::json({{"error", "The previous workspace is locking."}}));
  session().locking = false;
  **session().selected_account.lock() = "another.account";
  EXPECT_EQ(invoke("continue_school_account", {{"key", key}}),
            nlohmann::json({{"error", "Lock the open account before switching."}}));
  **session().selected_account.lock() = std::nullopt;

  // A reply that arrives after a lock is not acted on.
  const std::size_t restores = requests_to(kRestorePath).size();
  // The delay opens a gap between the school receiving the request and the reply arriving, in
  // which the test can change the generation.
  school_->control("override", {{"path", kRestorePath}, {"delay", 2}, {"times", 1}});
  std::optional<std::string> result;
  // Started asynchronously because invoke returns only with the answer, and the test has to act
  // while the command is still pending. The script turns success into 'opened' and an error into
  // its text, so either outcome ends the wait below.
  main().run_async_script(
      "try { await window.quillmarDesktop.invoke('continue_school_account', { key: " +
          nlohmann::json(key).dump() + " }); return 'opened'; } catch (e) { return String(e); }",
      [&](std::optional<std::string> r) { result = r.value_or("<no answer>"); });
  // Wait until the school has the request before moving the generation. Moved earlier, the command
  // might start from the new value and see no interruption.
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return requests_to(kRestorePath).size() > restores; }, 10s));
  session().generation.fetch_add(1);  // what a lock does first
  ASSERT_TRUE(platform::pump_events_until([&] { return result.has_value(); }, 20s));
  // The script's string comes back as JSON, hence the quotes inside the expected text.
  EXPECT_EQ(*result, "\"Workspace selection interrupted.\"");
  EXPECT_FALSE(*selected_account_key(session()));
  EXPECT_FALSE(session().online_verified.load());

  // The school withdrew the session: the account is signed out, the session untouched.
  const std::uint64_t generation = session().generation.load();
  // Unlike 500 and 402, a 401 is taken as the school's verdict on the session itself, so it
  // changes the stored account. The generation still stays put because no account was open.
  school_->control("override", {{"path", kRestorePath}, {"status", 401}, {"times", 1}});
  EXPECT_EQ(invoke("continue_school_account", {{"key", key}}),
            nlohmann::json({{"error", "Sign in again to verify this account."}}));
  const Account out = stored_account();
  EXPECT_TRUE(out.signed_out);
  EXPECT_FALSE(out.approved);
  EXPECT_FALSE(fs::exists(token_file(out)));
  EXPECT_EQ(session().generation.load(), generation);
}

// The account has a workspace and approval for offline use, so continuing goes to the connect
// endpoint instead of the restore one. The two assertions after the restart guard that
// precondition for the cases.
TEST_F(SessionEndToEnd, OfflineRenewalFailures) {
  prepare_registered_workspace();
  sign_in({{"school", "oakridge"}});  // a teacher approved for offline use
  const AccountKey key = account_key(stored_account());
  as_after_restart();
  ASSERT_TRUE(stored_account().workspace);
  ASSERT_TRUE(stored_account().approved);
  // A null override marks a case that must fail on its arguments alone, before the school is
  // asked. In the second row "123456" is a valid credential, so the five-digit newPin is what gets
  // refused.
  struct Case {
    const char* name;
    nlohmann::json args;
    nlohmann::json override;  // of the offline connect endpoint, or null
    std::string sentence;
  } cases[] = {
      {"short passphrase",
       {{"key", key}, {"credential", "abcdefghijk"}},
       nullptr,
       "Enter the app PIN or passphrase you set for this account."},
      {"bad new PIN",
       {{"key", key}, {"credential", "123456"}, {"newPin", "12345"}},
       nullptr,
       "Choose a six-digit app PIN."},
      {"payment required",
       {{"key", key}},
       {{"path", kConnectPath}, {"status", 402}, {"times", 1}},
       "Reconnect to your school to renew workspace access."},
      {"not JSON",
       {{"key", key}},
       {{"path", kConnectPath}, {"status", 200}, {"body", "x"}, {"times", 1}},
       "Invalid workspace response."},
      {"other workspace",
       {{"key", key}},
       {{"path", kConnectPath},
        {"times", 1},
        {"status", 200},
        {"json",
         {{"data",
           {{"account", stored_account().account},
            {"school", stored_account().school},
            {"workspace", "another"},
            {"worker", "w"}}}}}},
       "The school returned a different workspace."},
      {"worker too long",
       {{"key", key}},
       {{"path", kConnectPath},
        {"times", 1},
        {"status", 200},
        {"json",
         {{"account", stored_account().account},
          {"school", stored_account().school},
          {"workspace", *stored_account().workspace},
          {"worker", std::string(512, 'w')}}}},
       "Missing workspace credential."},
  };
  for (const auto& c : cases) {
    const Index before = stored_index();
    const std::size_t connects = requests_to(kConnectPath).size();
    // Skipped for the argument cases: with no request to use it up, an override would remain and
    // hit the next case.
    if (!c.override.is_null()) school_->control("override", c.override);
    EXPECT_EQ(invoke("continue_school_account", c.args), nlohmann::json({{"error", c.sentence}}))
        << c.name;
    EXPECT_EQ(stored_index(), before) << c.name;
    // Checks where each case failed. The eleven-character passphrase leaves the count as it was,
    // while "not JSON" raises it by one because the reply had to arrive first.
    EXPECT_EQ(requests_to(kConnectPath).size(), connects + (c.override.is_null() ? 0 : 1))
        << c.name;
    EXPECT_FALSE(*selected_account_key(session())) << c.name;
  }

  // 401 signs the account out.
  school_->control("override", {{"path", kConnectPath}, {"status", 401}, {"times", 1}});
  // A 402 above left the store untouched and asked the user to reconnect. A 401 ends the approval,
  // zeroes the lease and removes the token file.
  EXPECT_EQ(invoke("continue_school_account", {{"key", key}}),
            nlohmann::json({{"error", "Your school requires a new browser sign-in."}}));
  const Account out = stored_account();
  EXPECT_TRUE(out.signed_out);
  EXPECT_FALSE(out.approved);
  EXPECT_EQ(out.lease, 0u);
  EXPECT_FALSE(fs::exists(token_file(out)));
}

// Returns the file's bytes unchanged, or an empty string when it can't be opened. The wait for the
// helper's input below relies on the latter.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fake helper follows a script and leaves its arguments and standard input in a record
// directory. The test compares these with what the store, the school's reply and the user's input
// should have produced, then checks that the secrets turn up nowhere else.
TEST_F(SessionEndToEnd, OfflineContinueHandsTheHelperItsRequestOnStandardInput) {
  prepare_registered_workspace();
  sign_in({{"school", "oakridge"}});  // a teacher approved for offline use
  const Account account = stored_account();
  const AccountKey key = account_key(account);
  const auto token = saved_token(account);
  ASSERT_TRUE(token && account.workspace);
  as_after_restart();
  const std::uint64_t generation = session().generation.load();
  // The listeners must be in place before the account is opened, or early events would be missed.
  // An event without detail is stored as "null", so it still counts as seen.
  main().evaluate_script(
      "window.seen = [];"
      "for (const name of ['personal-workspace-progress', 'personal-workspace-error'])"
      "  window.addEventListener(name, e => window.seen.push(JSON.stringify(e.detail ?? null)));");

  // Written before the helper starts. The line gives the page an event to receive, and wait-stop
  // keeps the workspace running, which the refusal at the end of the test depends on.
  std::ofstream(home_ / "script") << "line {\"stage\":\"Opening\"}\nwait-stop\nexit 0\n";
  // Account, school and workspace repeat the stored ones, since a reply naming another workspace
  // is refused. The worker value is recognisable so that it can be found again in the helper's
  // input.
  school_->control("override", {{"path", kConnectPath},
                                {"times", 1},
                                {"status", 200},
                                {"json",
                                 {{"data",
                                   {{"account", account.account},
                                    {"school", account.school},
                                    {"workspace", *account.workspace},
                                    {"worker", "worker-credential-1"}}}}}});
  const std::string phrase = "correct horse battery";
  EXPECT_EQ(invoke("continue_school_account",
                   {{"key", key}, {"credential", phrase}, {"newPin", "654321"}}),
            nlohmann::json({{"value", nullptr}}));

  fs::path record;
  // The command's answer does not mean that the helper has read its input yet. The closing newline
  // marks the request as complete, so a half-written record is not compared.
  ASSERT_TRUE(platform::pump_events_until(
      [&] {
        for (const auto& e : fs::directory_iterator(home_ / "record")) record = e.path();
        const std::string input = record.empty() ? "" : read_all(record / "stdin");
        return !input.empty() && input.back() == '\n';
      },
      20s));
  const Index index = stored_index();
  const Account opened = index.entries.at(key);
  // Opening gives the account a resume id, which the expected request below contains, so the test
  // has to stop here if there is none.
  ASSERT_TRUE(opened.resume_id);
  // {"phrase":"correct horse battery","pin":"654321"} in standard base64.
  const std::string unlock = "eyJwaHJhc2UiOiJjb3JyZWN0IGhvcnNlIGJhdHRlcnkiLCJwaW4iOiI2NTQzMjEifQ==";
  // Compared as text, so the order counts too: the keys are sorted, as nlohmann::json writes them
  // by default, every value is a string, and one newline ends the request.
  EXPECT_EQ(read_all(record / "stdin"),
            R"({"account":")" + account.account + R"(","accounts_v2":"1","environment":")" +
                account.environment + R"(","origin":")" + origin_ + R"(","resume_id":")" +
                *opened.resume_id + R"(","school":")" + account.school + R"(","session":")" +
                *token + R"(","unlock_input":")" + unlock +
                R"(","worker":"worker-credential-1","workspace":")" + *account.workspace + "\"}\n");
  // Cutting from the last "registered" to the end shows that it is the final argument. If the word
  // were absent, substr would throw and the test would fail as well.
  EXPECT_EQ(read_all(record / "args").substr(read_all(record / "args").rfind("registered")),
            "registered\n");
  const auto connects = requests_to(kConnectPath);
  ASSERT_EQ(connects.size(), 1u);
  // The body is compared as a whole, so a passphrase or PIN sent along to the school would fail
  // here.
  EXPECT_EQ(nlohmann::json::parse(connects[0]["body"].get<std::string>()),
            nlohmann::json({{"workspace", *account.workspace}}));

  // The open is recorded, the account selected, the school page's session forgotten.
  EXPECT_EQ(index.last_account, key);
  EXPECT_EQ(**selected_account_key(session()), key);
  // Opening offline moves the generation by exactly one. It does not count as online verification,
  // so that flag stays false.
  EXPECT_EQ(session().generation.load(), generation + 1);
  EXPECT_FALSE(session().online_verified.load());
  EXPECT_TRUE(school_cookies().empty());

  // The unlock input went to the helper's standard input and nowhere else: no file of the
  // desktop's (the fake helper's own record of its input aside) and no page event.
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return testing::run_page_script(main(), "return window.seen.length;") != 0; }, 10s));
  const std::string events = testing::run_page_script(main(), "return window.seen.join('\\n');");
  // The passphrase is looked for both as typed and in its encoded form, and the new PIN on its
  // own.
  for (const std::string& secret : {phrase, unlock, std::string("654321")}) {
    EXPECT_EQ(events.find(secret), std::string::npos);
    // The walk includes the helper's record of its arguments, so a secret passed on the command
    // line would be found too.
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      if (!e.is_regular_file() || e.path() == record / "stdin") continue;
      EXPECT_EQ(read_all(e.path()).find(secret), std::string::npos) << e.path();
    }
  }

  // The same account again while its workspace runs is refused by the runtime.
  EXPECT_TRUE(invoke("continue_school_account", {{"key", key}}).contains("error"));
}

// The same command is called five times and must answer false, false, an error, true and false.
// Between calls only the origin file, the school's reply or the restart changes, so each answer
// can be traced to one cause.
TEST_F(SessionEndToEnd, RestoresThePreviousVersionsSessionOnce) {
  // The previous version left its origin file and the session cookie in the web view.
  school_->control("config", {{"offline_approved", false}});
  // An ordinary sign-in is used to put a real session cookie in the web view. The token is read
  // before the store is deleted, to be compared with the adopted one.
  sign_in({{"school", "oakridge"}});
  const Account first = stored_account();
  const auto token = saved_token(first);
  ASSERT_TRUE(token);
  // Start over as the previous version left things: no saved-account store, the cookie kept.
  fs::remove_all(*account_store_dir(app_));
  as_after_restart();
  const fs::path origin_file = *online_session_file(app_);

  EXPECT_EQ(invoke("restore_online_session", nlohmann::json::object()),
            nlohmann::json({{"value", false}}));  // no origin file
  // The newline alone makes the content differ from the origin, so the file is taken as it stands
  // and not trimmed.
  std::ofstream(origin_file) << origin_ << "\n";
  EXPECT_EQ(invoke("restore_online_session", nlohmann::json::object()),
            nlohmann::json({{"value", false}}));  // not exactly an origin
  std::ofstream(origin_file, std::ios::trunc) << origin_;

  school_->control("override", {{"path", kRestorePath}, {"status", 401}, {"times", 1}});
  EXPECT_EQ(invoke("restore_online_session", nlohmann::json::object()),
            nlohmann::json({{"error", "Sign in online to verify your existing account."}}));
  // A refused carry-over keeps both the origin file and the cookie. The next call succeeds with
  // these same two once the override is used up.
  EXPECT_TRUE(fs::exists(origin_file));
  EXPECT_FALSE(school_cookies().empty());

  EXPECT_EQ(invoke("restore_online_session", nlohmann::json::object()),
            nlohmann::json({{"value", true}}));
  ASSERT_TRUE(
      platform::pump_events_until([&] { return loaded(origin_ + "/desktop/session"); }, 20s));
  // Success removes the origin file, and the adopted account holds the old token, so the existing
  // session was taken over and not replaced.
  EXPECT_FALSE(fs::exists(origin_file));
  const Account adopted = stored_account();
  EXPECT_EQ(adopted.origin, origin_);
  EXPECT_EQ(saved_token(adopted), token);
  EXPECT_NE(stored_index().revision, 0u);

  // Once adopted, nothing more to do.
  as_after_restart();
  // A valid origin file is put back so that the false below can't come from a missing file. What
  // differs from the successful call is the account already in the store.
  std::ofstream(origin_file) << origin_;
  EXPECT_EQ(invoke("restore_online_session", nlohmann::json::object()),
            nlohmann::json({{"value", false}}));
}

// Nobody signs in here, so the web view has no session cookie. The test also has to create the
// directory for the origin file itself.
TEST_F(SessionEndToEnd, RestoreWithoutTheSessionCookie) {
  const fs::path origin_file = *online_session_file(app_);
  fs::create_directories(origin_file.parent_path());
  std::ofstream(origin_file) << origin_;
  EXPECT_EQ(invoke("restore_online_session", nlohmann::json::object()),
            nlohmann::json({{"error", "Sign in online to adopt this account."}}));
  EXPECT_TRUE(fs::exists(origin_file));
  // A well-formed origin that is not the school's gives a plain false, like a malformed one, and
  // not the request to sign in.
  std::ofstream(origin_file, std::ios::trunc) << "https://evil.example";
  EXPECT_EQ(invoke("restore_online_session", nlohmann::json::object()),
            nlohmann::json({{"value", false}}));
  // Longer than any origin: not an origin, however long, and not an unreadable file.
  for (const std::size_t padding : {std::size_t(4096), std::size_t(1) << 20}) {
    // The file starts with the right origin and continues with 4096 or 1048576 spaces. A reader
    // that stopped at a size limit must not accept the part it has read.
    std::ofstream(origin_file, std::ios::trunc) << origin_ << std::string(padding, ' ');
    EXPECT_EQ(invoke("restore_online_session", nlohmann::json::object()),
              nlohmann::json({{"value", false}}))
        << padding;
  }
  EXPECT_TRUE(requests_to(kRestorePath).empty());
}

// The web view's network process, a child of this process.
pid_t network_process() {
  // Entries whose names are all digits are processes; the rest of /proc is skipped.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ')' ends it. In "812 (WebKitNetworkPr) S 700", open is 4 and close is 20, and the state
    // is read from position 22, followed by the parent's id.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    // A process that ended between the listing and the read gives an empty line and is passed
    // over.
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // Matched by prefix because Linux cuts this name to 15 characters.
    if (parent == ::getpid() && comm.rfind("WebKitNetwork", 0) == 0) return std::stoi(name);
  }
  return 0;
}

// While the web view has not yet answered for its cookies, the carry-over waits without holding
// a task thread, and a desktop that quits ends the wait at once.
TEST_F(SessionEndToEnd, TheCookieWaitHoldsNoTaskThreadAndEndsWithTheDesktop) {
  const fs::path origin_file = *online_session_file(app_);
  fs::create_directories(origin_file.parent_path());
  std::ofstream(origin_file) << origin_;
  school_cookies();  // the network process is running
  const pid_t network = network_process();
  // Zero means not found and must not reach kill, where it would address this process's whole
  // group.
  ASSERT_GT(network, 0);
  // A stopped process still exists but can't answer, so the cookie request stays open for as long
  // as the test needs.
  ASSERT_EQ(::kill(network, SIGSTOP), 0);
  // Continues the process on every way out, including a failed assertion. Left stopped, it could
  // hold up whatever still needs the web view.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{network};

  // Shared with the detached coroutine, so the promise still exists if an assertion ends the test
  // before the command has answered.
  auto answer = std::make_shared<std::promise<Result<nlohmann::json>>>();
  auto restored = answer->get_future();
  asio::co_spawn(
      platform::task_executor(),
      [this, answer]() -> asio::awaitable<void> {
        answer->set_value(co_await restore_online_session(app_, "main", CommandArgs{}));
      },
      asio::detached);
  // The condition is always false, so each call runs the event loop for the full 20 ms.
  const auto pump = [] { platform::pump_events_until([] { return false; }, 20ms); };
  EXPECT_TRUE(testing::every_task_thread_free(3s, pump));
  // The command must still be waiting; otherwise free threads would prove nothing about the wait.
  EXPECT_NE(restored.wait_for(0s), std::future_status::ready);

  const auto asked = std::chrono::steady_clock::now();
  platform::request_exit(0);
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return restored.wait_for(0s) == std::future_status::ready; }, 5s));
  // The five seconds above merely limit the waiting. The actual requirement is an answer within
  // two seconds of asking to exit, with the network process still stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  const auto result = restored.get();
  ASSERT_FALSE(result.ok());
  // Quitting ends the wait with an error, not with false. Nothing was sent to the school and the
  // origin file remains, so a later start can try again.
  EXPECT_EQ(result.error(), "Cannot verify saved session.");
  EXPECT_TRUE(requests_to(kRestorePath).empty());
  EXPECT_TRUE(fs::exists(origin_file));
}

}  // namespace
}  // namespace qx
