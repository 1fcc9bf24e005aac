// The offline flows end to end in the real window: a school page prepares the open account's
// registered workspace (staff setup), opens it, and the workspace page goes back online; the
// fake school answers, the fake helper plays the workspace and a local server its pages.
// Also: an account transition while the school is asked, and the main thread's liveness
// while a start meets a lock. Runs inside with-school-network with a real keyring.
#include "testing/session_window_fixture.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>

#include "common/unix_time.h"
#include "common/url.h"
#include "src/desktop_session/controller/end_session.h"
#include "src/desktop_session/controller/offline_connect.h"
#include "src/desktop_session/controller/school_request.h"
#include "testing/local_http_server.h"

namespace qx {
namespace {

// The workspace the fake school claims for its account.
constexpr char kClaimed[] = "7d1e4c2a-5b3f-4e8d-9a6c-0f2b1d3e5a7c";
// Records the page events of interest (a progress event by its stage); run again, it starts
// the record afresh.
constexpr char kWatchEvents[] =
    "window.seen = [];"
    "if (!window.watching) {"
    "  window.watching = true;"
    "  for (const name of ['desktop-setup-ready', 'desktop-readiness-change',"
    "      'personal-workspace-error', 'desktop-cloud-verified', 'personal-workspace-progress'])"
    "    window.addEventListener(name, e => window.seen.push(name +"
    "        (e.detail === undefined ? '' : ' ' + (e.detail?.stage ?? e.detail))));"
    "}";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OfflineEndToEnd : public SessionEndToEnd {
 protected:
  // Page events seen since kWatchEvents ran in the page shown now.
  std::vector<std::string> page_events() {
    const auto seen = testing::run_page_script(main(), "return window.seen ?? null;");
    return seen.is_array() ? seen.get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  bool saw(const std::string& event) {
    const auto seen = page_events();
    return std::find(seen.begin(), seen.end(), event) != seen.end();
  }
  // The record folders of the helpers started so far.
  std::vector<fs::path> helper_runs() {
    std::vector<fs::path> runs;
    for (const auto& e : fs::directory_iterator(home_ / "record")) runs.push_back(e.path());
    return runs;
  }
  // The request line of the one helper started, once it has been written.
  nlohmann::json helper_request() {
    nlohmann::json request;
    EXPECT_TRUE(platform::pump_events_until(
        [&] {
          const auto runs = helper_runs();
          if (runs.size() != 1) return false;
          const std::string input = read_all(runs[0] / "stdin");
          if (input.empty() || input.back() != '\n') return false;
          request = nlohmann::json::parse(input);
          return true;
        },
        20s));
    return request;
  }
  void script_helper(const std::string& steps) { std::ofstream(home_ / "script") << steps; }
  // Opens the signed-in account's workspace from the school page, its helper serving `pages`
  // with a lease of two hours, and waits until the window shows it and the lease is recorded
  // (without it a verification stops before asking the school).
  void open_leased_workspace(const testing::LocalHttpServer& pages) {
    const std::uint64_t now = unix_now();
    script_helper("ready " + std::to_string(pages.port()) +
                  "\nline {\"lease\":" + std::to_string(now + 7200) +
                  ",\"synced\":" + std::to_string(now) + "}\nwait-stop\nexit 0\n");
    loads_.clear();
    school_page_goes_to("/desktop/prepare-personal");
    ASSERT_TRUE(platform::pump_events_until(
        [&] { return !loads_.empty() && loads_.back().starts_with("http://qx-"); }, 20s));
    ASSERT_TRUE(platform::pump_events_until(
        [&] { return has_valid_workspace_lease(app_.states().get<Runtime>(), kClaimed); }, 20s));
  }
};

TEST_F(OfflineEndToEnd, StaffSetupThenOpenThenBackOnline) {
  sign_in({{"school", "oakridge"}});  // a teacher the school lets prepare offline use
  const Account signed_in = stored_account();
  const AccountKey key = account_key(signed_in);
  const auto token = saved_token(signed_in);
  ASSERT_TRUE(token);
  ASSERT_FALSE(signed_in.workspace);  // nothing prepared on this computer yet
  ASSERT_TRUE(signed_in.eligible);

  // The workspace: a ready address on a local server, then a lease receipt.
  testing::LocalHttpServer pages("text/html", "<!doctype html><title>offline school</title>");
  const std::uint64_t now = unix_now();
  const std::uint64_t lease = now + 7200;
  script_helper("line {\"stage\":\"Preparing your workspace\"}\nready " +
                std::to_string(pages.port()) + "\nline {\"lease\":" + std::to_string(lease) +
                ",\"synced\":" + std::to_string(now) + "}\nwait-stop\nexit 0\n");

  // Staff setup from the school's page: the school is asked, the helper started in the
  // background with the whole request, and the page told when the workspace is ready.
  main().evaluate_script(kWatchEvents);
  const std::string school_page = origin_ + "/desktop/session";
  school_page_goes_to("/desktop/setup-staff");
  const nlohmann::json request = helper_request();
  const Index prepared = stored_index();
  const Account recorded = prepared.entries.at(key);
  ASSERT_TRUE(recorded.resume_id);
  const auto connects = requests_to(kOfflineConnectPath);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["body"], R"({"automatic_staff_setup":true,"workspace":null})");
  EXPECT_NE(testing::recorded_header(connects[0], "Cookie").find("__Host-qx-desktop=" + *token),
            std::string::npos);
  ASSERT_TRUE(request.contains("worker"));
  EXPECT_TRUE(request["worker"].get<std::string>().starts_with("worker-"));
  EXPECT_EQ(request, (nlohmann::json{{"account", signed_in.account},
                                     {"accounts_v2", "1"},
                                     {"environment", signed_in.environment},
                                     {"origin", origin_},
                                     {"resume_id", *recorded.resume_id},
                                     {"school", signed_in.school},
                                     {"session", *token},
                                     {"worker", request["worker"]},
                                     {"workspace", kClaimed}}));
  const fs::path run = helper_runs().at(0);
  EXPECT_TRUE(read_all(run / "args").ends_with("\nregistered\n"));
  EXPECT_EQ(recorded.workspace, kClaimed);
  EXPECT_TRUE(recorded.approved);

  // Ready: the page stays where it was and hears of it; the lease receipt reaches the saved
  // account and, through the readiness script, the school page.
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return saw("desktop-setup-ready") && saw("desktop-readiness-change"); }, 20s))
      << ::testing::PrintToString(page_events());
  EXPECT_EQ(page_events().at(0), "personal-workspace-progress Preparing your workspace");
  EXPECT_EQ(
      testing::run_page_script(main(), "return sessionStorage.getItem('desktop.offline.ready');"),
      "true");
  EXPECT_EQ(main().current_url(), school_page);
  const Account leased = stored_account();
  EXPECT_EQ(leased.lease, lease);
  EXPECT_EQ(leased.synced, now);
  EXPECT_EQ(registered_workspace_state(app_.states().get<Runtime>(), kClaimed), 1);

  // Opening it from the school page asks the school again, then shows the waiting address.
  loads_.clear();
  school_page_goes_to("/desktop/prepare-personal");
  const std::regex ready("http://qx-[0-9a-f]{32}\\.localhost:" + std::to_string(pages.port()) +
                         "/_desktop/[0-9a-f]{64}");
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return main().current_url() && std::regex_match(*main().current_url(), ready); }, 20s));
  ASSERT_TRUE(platform::pump_events_until([&] { return !loads_.empty(); }, 20s));
  EXPECT_EQ(testing::run_page_script(main(), "return document.title;"), "offline school");
  const auto again = requests_to(kOfflineConnectPath);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["body"],
            R"({"automatic_staff_setup":true,"workspace":")" + std::string(kClaimed) + "\"}");
  EXPECT_EQ(helper_runs().size(), 1u);  // the running workspace was shown, none started

  // The workspace page asks to go back online: the school confirms the session and the
  // workspace, and the page hears of it.
  main().evaluate_script(kWatchEvents);
  const std::size_t restores = requests_to(kRestorePath).size();
  main().evaluate_script("location.href = '/_desktop/verify-online';");
  ASSERT_TRUE(platform::pump_events_until([&] { return saw("desktop-cloud-verified"); }, 20s))
      << ::testing::PrintToString(page_events());
  const auto verified = requests_to(kRestorePath);
  ASSERT_EQ(verified.size(), restores + 1);
  EXPECT_NE(testing::recorded_header(verified.back(), "Cookie").find("__Host-qx-desktop=" + *token),
            std::string::npos);
  EXPECT_TRUE(session().online_verified.load());
  EXPECT_TRUE(std::regex_match(*main().current_url(), ready));  // the route did not load
  bool has_cookie = false;
  for (const auto& cookie : school_cookies()) has_cookie |= cookie.value == *token;
  EXPECT_TRUE(has_cookie);
  EXPECT_EQ(stored_account(), leased);  // verification changes nothing stored
}

TEST_F(OfflineEndToEnd, VerificationIsSilentWhenTheSchoolNoLongerApproves) {
  sign_in({{"school", "oakridge"}});
  testing::LocalHttpServer pages("text/html", "<!doctype html><title>offline school</title>");
  open_leased_workspace(pages);
  ASSERT_FALSE(HasFatalFailure());

  struct Case {
    const char* name;
    nlohmann::json config;  // of the fake school, for this case only
    nlohmann::json override;
  } cases[] = {
      {"approval withdrawn", {{"offline_approved", false}}, nullptr},
      {"workspace no longer claimed", {{"workspaces", {"other"}}}, nullptr},
      {"workspace claimed in upper case",
       {{"workspaces", {"7D1E4C2A-5B3F-4E8D-9A6C-0F2B1D3E5A7C"}}},
       nullptr},
      {"approval as text",
       nullptr,
       {{"path", kRestorePath},
        {"times", 1},
        {"status", 200},
        {"json",
         {{"offline_approved", "true"},
          {"desktop_account",
           {{"account", stored_account().account},
            {"school", stored_account().school},
            {"environment", stored_account().environment},
            {"workspaces", {kClaimed}}}}}}}},
      {"school unavailable", nullptr, {{"path", kRestorePath}, {"status", 500}, {"times", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.config.is_null()) school_->control("config", c.config);
    if (!c.override.is_null()) school_->control("override", c.override);
    main().evaluate_script(kWatchEvents);
    const std::size_t restores = requests_to(kRestorePath).size();
    main().evaluate_script("location.href = '/_desktop/verify-online';");
    ASSERT_TRUE(platform::pump_events_until(
        [&] { return requests_to(kRestorePath).size() == restores + 1; }, 20s));
    ASSERT_TRUE(
        platform::pump_events_until([&] { return session().operation_permit.available(); }, 20s));
    platform::pump_events_until([] { return false; }, 300ms);
    EXPECT_TRUE(page_events().empty()) << ::testing::PrintToString(page_events());
    school_->control("config", {{"offline_approved", true}, {"workspaces", {kClaimed}}});
  }

  // A sign-out begins while the school is asked: the reply is read and dropped. A second
  // request meanwhile ends at once, without asking the school.
  main().evaluate_script(kWatchEvents);
  std::size_t restores = requests_to(kRestorePath).size();
  school_->control("override", {{"path", kRestorePath}, {"delay", 2}, {"times", 1}});
  main().evaluate_script("location.href = '/_desktop/verify-online';");
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return requests_to(kRestorePath).size() == restores + 1; }, 20s));
  main().evaluate_script("location.href = '/_desktop/verify-online';");
  platform::pump_events_until([] { return false; }, 300ms);
  session().generation.fetch_add(1);  // what a sign-out does first
  ASSERT_TRUE(
      platform::pump_events_until([&] { return session().operation_permit.available(); }, 20s));
  platform::pump_events_until([] { return false; }, 300ms);
  EXPECT_TRUE(page_events().empty()) << ::testing::PrintToString(page_events());
  EXPECT_EQ(requests_to(kRestorePath).size(), restores + 1);

  // With the school approving again, the same page is verified.
  main().evaluate_script(kWatchEvents);
  main().evaluate_script("location.href = '/_desktop/verify-online';");
  ASSERT_TRUE(platform::pump_events_until([&] { return saw("desktop-cloud-verified"); }, 20s));
}

TEST_F(OfflineEndToEnd, ARunningWorkspaceServesSetupAndSettingsAgain) {
  sign_in({{"school", "oakridge"}});
  testing::LocalHttpServer pages("text/html", "<!doctype html><title>offline school</title>");
  script_helper("ready " + std::to_string(pages.port()) + "\nwait-stop\nexit 0\n");  // no lease
  main().evaluate_script(kWatchEvents);
  school_page_goes_to("/desktop/setup-staff");
  ASSERT_TRUE(platform::pump_events_until([&] { return saw("desktop-setup-ready"); }, 20s));
  ASSERT_EQ(requests_to(kOfflineConnectPath).size(), 1u);

  // Without a valid lease the account is not offline-ready, but its workspace runs with its
  // address waiting: a second setup only tells the page again.
  main().evaluate_script(kWatchEvents);
  school_page_goes_to("/desktop/setup-staff");
  ASSERT_TRUE(platform::pump_events_until([&] { return saw("desktop-setup-ready"); }, 20s));
  EXPECT_EQ(page_events(), std::vector<std::string>{"desktop-setup-ready"});
  EXPECT_EQ(requests_to(kOfflineConnectPath).size(), 1u);

  // The local settings: the runtime holds no lease, so the school is asked first, then the
  // running workspace is shown at its settings.
  loads_.clear();
  school_page_goes_to("/desktop/local-settings");
  ASSERT_TRUE(platform::pump_events_until([&] { return !loads_.empty(); }, 20s));
  const std::regex settings("http://qx-[0-9a-f]{32}\\.localhost:" + std::to_string(pages.port()) +
                            "/_desktop/[0-9a-f]{64}#desktop-settings");
  EXPECT_TRUE(std::regex_match(loads_.back(), settings)) << loads_.back();
  EXPECT_EQ(requests_to(kOfflineConnectPath).size(), 2u);
  EXPECT_EQ(helper_runs().size(), 1u);
}

TEST_F(OfflineEndToEnd, AnAccountTransitionWhileTheSchoolIsAskedSilencesTheConnect) {
  sign_in({{"school", "oakridge"}});
  script_helper("wait-stop\nexit 0\n");
  const Index before = stored_index();
  main().evaluate_script(kWatchEvents);
  school_->control("override", {{"path", kOfflineConnectPath}, {"delay", 2}, {"times", 1}});
  school_page_goes_to("/desktop/prepare-personal");
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return requests_to(kOfflineConnectPath).size() == 1; }, 20s));
  EXPECT_FALSE(session().operation_permit.available());
  session().generation.fetch_add(1);  // what a lock, switch or sign-out does first
  ASSERT_TRUE(
      platform::pump_events_until([&] { return session().operation_permit.available(); }, 20s));
  platform::pump_events_until([] { return false; }, 500ms);
  EXPECT_TRUE(page_events().empty()) << ::testing::PrintToString(page_events());
  EXPECT_TRUE(helper_runs().empty());
  EXPECT_FALSE(is_runtime_busy(app_.states().get<Runtime>()));
  EXPECT_EQ(stored_index(), before);

  // The same page while the account is current: a refusal reaches it as the error event,
  // its sentence intact.
  school_->control("override", {{"path", kOfflineConnectPath}, {"status", 402}, {"times", 1}});
  school_page_goes_to("/desktop/prepare-personal");
  ASSERT_TRUE(platform::pump_events_until([&] { return !page_events().empty(); }, 20s));
  EXPECT_EQ(page_events(),
            std::vector<std::string>{"personal-workspace-error Offline access could not be "
                                     "verified. Check your connection or contact your school."});
  EXPECT_EQ(stored_index(), before);  // 402 is no withdrawal
  EXPECT_TRUE(helper_runs().empty());
}

TEST_F(OfflineEndToEnd, TheConnectsRefusalsAndTheSchoolsWithdrawal) {
  sign_in({{"school", "oakridge"}});
  script_helper("wait-stop\nexit 0\n");
  const AccountKey key = account_key(stored_account());
  const std::string withdrawn_text =
      "personal-workspace-error Offline access could not be verified. Check your connection or "
      "contact your school.";
  struct Case {
    const char* name;
    nlohmann::json override;
    std::string event;
  } cases[] = {
      {"not JSON",
       {{"path", kOfflineConnectPath}, {"status", 200}, {"body", "<html>"}, {"times", 1}},
       "personal-workspace-error Invalid workspace response."},
      {"workspace not a UUID",
       {{"path", kOfflineConnectPath},
        {"status", 200},
        {"times", 1},
        {"json", {{"data", {{"workspace", "w1"}, {"worker", "x"}}}}}},
       "personal-workspace-error Invalid workspace identity."},
      {"another account",
       {{"path", kOfflineConnectPath},
        {"status", 200},
        {"times", 1},
        {"json",
         {{"account", "00000000-0000-4000-8000-000000000000"},
          {"school", stored_account().school},
          {"workspace", kClaimed},
          {"worker", "x"}}}},
       "personal-workspace-error The school returned a different workspace."},
      {"empty worker",
       {{"path", kOfflineConnectPath},
        {"status", 200},
        {"times", 1},
        {"json",
         {{"account", stored_account().account},
          {"school", stored_account().school},
          {"workspace", kClaimed},
          {"worker", ""}}}},
       "personal-workspace-error Missing workspace credential."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Index before = stored_index();
    main().evaluate_script(kWatchEvents);
    school_->control("override", c.override);
    school_page_goes_to("/desktop/prepare-personal");
    ASSERT_TRUE(platform::pump_events_until([&] { return !page_events().empty(); }, 20s));
    EXPECT_EQ(page_events(), std::vector<std::string>{c.event});
    EXPECT_EQ(stored_index(), before);
    EXPECT_TRUE(helper_runs().empty());
  }

  // 403: the school withdrew offline access; the account keeps its session but loses its
  // approval, resume identifier and lease.
  main().evaluate_script(kWatchEvents);
  school_->control("override", {{"path", kOfflineConnectPath}, {"status", 403}, {"times", 1}});
  school_page_goes_to("/desktop/prepare-personal");
  ASSERT_TRUE(platform::pump_events_until([&] { return !page_events().empty(); }, 20s));
  EXPECT_EQ(page_events(), std::vector<std::string>{withdrawn_text});
  const Account out = stored_account();
  EXPECT_FALSE(out.approved);
  EXPECT_FALSE(out.resume_id);
  EXPECT_EQ(out.lease, 0u);
  EXPECT_FALSE(out.signed_out);
  EXPECT_EQ(**selected_account_key(session()), key);

  // A student is refused before the school is asked.
  const std::size_t asked = requests_to(kOfflineConnectPath).size();
  {
    Index index = stored_index();
    index.entries.at(key).role = "student";
    auto store = account_store_dir(app_);
    ASSERT_TRUE(testing::off_main([&] { return save_account_index(*store, index); }).ok());
  }
  main().evaluate_script(kWatchEvents);
  school_page_goes_to("/desktop/prepare-personal");
  ASSERT_TRUE(platform::pump_events_until([&] { return !page_events().empty(); }, 20s));
  EXPECT_EQ(page_events(), std::vector<std::string>{"personal-workspace-error Verify your "
                                                    "account before opening this workspace."});
  EXPECT_EQ(requests_to(kOfflineConnectPath).size(), asked);
}

TEST_F(OfflineEndToEnd, TheWindowStaysLiveWhileAStartMeetsALock) {
  sign_in({{"school", "oakridge"}});
  script_helper("wait-stop\nexit 0\n");
  // A 100 ms timer on the main loop: how late each tick runs.
  std::atomic<bool> ticking{true};
  std::mutex mutex;
  std::chrono::milliseconds worst{0};
  int ticks = 0;
  std::thread timer([&] {
    while (ticking.load()) {
      const auto posted = std::chrono::steady_clock::now();
      platform::post_to_main([&, posted] {
        std::lock_guard lock(mutex);
        worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - posted));
        ++ticks;
      });
      std::this_thread::sleep_for(100ms);
    }
  });

  // The school answers after a second; the lock is asked for at about that moment, so the
  // main thread takes the store lock while the task records and starts the workspace.
  school_->control("override", {{"path", kOfflineConnectPath}, {"delay", 1}, {"times", 1}});
  school_page_goes_to("/desktop/setup-staff");
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return requests_to(kOfflineConnectPath).size() == 1; }, 20s));
  const auto asked = std::chrono::steady_clock::now();
  platform::pump_events_until(
      [&] { return std::chrono::steady_clock::now() - asked >= 1000ms || !helper_runs().empty(); },
      5s);
  loads_.clear();
  end_online_session(app_, "main", false, kWelcomeAccounts);
  wait_for_welcome_with_accounts();
  // Whether the start came first or not, nothing is left running for the locked account.
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return !is_runtime_busy(app_.states().get<Runtime>()); }, 20s));
  ticking = false;
  timer.join();
  platform::pump_events_until([] { return false; }, 200ms);
  std::lock_guard lock(mutex);
  EXPECT_GT(ticks, 10);
  EXPECT_LT(worst, 2000ms) << "the main loop stalled";
  EXPECT_FALSE(*selected_account_key(session()));
}

// The desktop events the fake school's page received (it lists them in window.desktopEvents).
std::vector<std::string> school_page_events(platform::WebWindow& window) {
  const auto seen = testing::run_page_script(window, "return window.desktopEvents ?? null;");
  return seen.is_array() ? seen.get<std::vector<std::string>>() : std::vector<std::string>{};
}

// Back online and back offline: the workspace page, once verified, moves on to the school's link
// page; the school page continues offline to the running workspace. Returning online does
// nothing without a verified session or a readable school origin, and a continue-offline task
// queued behind an account operation that moved the generation on does nothing.
TEST_F(OfflineEndToEnd, BackOnlineToTheSchoolAndOfflineAgain) {
  sign_in({{"school", "oakridge"}});
  const AccountKey key = account_key(stored_account());
  testing::LocalHttpServer pages("text/html", "<!doctype html><title>offline school</title>");
  open_leased_workspace(pages);
  ASSERT_FALSE(HasFatalFailure());
  const std::string workspace = parse_url(loads_.back())->origin();
  // The workspace's own start page, where the page may move on by itself.
  main().evaluate_script("location.href = '/registered';");
  ASSERT_TRUE(platform::pump_events_until([&] { return loaded(workspace + "/registered"); }, 20s));

  const auto stays_on_workspace = [&](const char* why) {
    SCOPED_TRACE(why);
    loads_.clear();
    main().evaluate_script("location.href = '/_desktop/personal-online';");
    platform::pump_events_until([] { return false; }, 700ms);
    EXPECT_EQ(main().current_url(), workspace + "/registered");
    EXPECT_TRUE(loads_.empty()) << ::testing::PrintToString(loads_);
  };
  const std::size_t links = requests_to("/desktop/link").size();  // the sign-in's
  session().online_verified = false;
  stays_on_workspace("not verified");
  EXPECT_EQ(requests_to("/desktop/link").size(), links);

  // The school confirms; the work guard moves the page on, and the window shows the school's
  // link page (which goes on to the school's session page, as it does after a sign-in).
  loads_.clear();
  main().evaluate_script("location.href = '/_desktop/verify-online';");
  ASSERT_TRUE(platform::pump_events_until([&] { return loaded(origin_ + "/desktop/link"); }, 20s))
      << ::testing::PrintToString(loads_);
  EXPECT_EQ(requests_to("/desktop/link").size(), links + 1);
  EXPECT_TRUE(session().online_verified.load());
  ASSERT_TRUE(
      platform::pump_events_until([&] { return loaded(origin_ + "/desktop/session"); }, 20s));
  EXPECT_EQ(main().current_url(), origin_ + "/desktop/session");

  // A continue-offline queued behind an operation whose adoption moved the generation on.
  {
    auto held = session().operation_permit.try_acquire();
    ASSERT_TRUE(held);
    loads_.clear();
    school_page_goes_to("/desktop/continue-offline");
    platform::pump_events_until([] { return false; }, 300ms);
    session().generation.fetch_add(1);  // what an adoption does
  }
  ASSERT_TRUE(
      platform::pump_events_until([&] { return session().operation_permit.available(); }, 10s));
  platform::pump_events_until([] { return false; }, 700ms);
  EXPECT_EQ(main().current_url(), origin_ + "/desktop/session");
  EXPECT_TRUE(loads_.empty()) << ::testing::PrintToString(loads_);
  EXPECT_FALSE(session().locking.load());

  // Continuing offline from the school page shows the running workspace again.
  school_page_goes_to("/desktop/continue-offline");
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return main().current_url() == workspace + "/registered"; }, 20s))
      << ::testing::PrintToString(loads_);
  EXPECT_EQ(**selected_account_key(session()), key);
  EXPECT_FALSE(session().locking.load());
  EXPECT_EQ(helper_runs().size(), 1u);

  // The school origin cannot be read (its lock is poisoned for good, so this comes last).
  ASSERT_TRUE(platform::pump_events_until([&] { return loaded(workspace + "/registered"); }, 20s));
  session().online_verified = true;
  session().school_origin.lock()->poison();
  stays_on_workspace("school origin unreadable");
  EXPECT_EQ(requests_to("/desktop/link").size(), links + 1);
}

// Continuing offline while the account's workspace is not running ends the online session as a
// lock does, to the plain welcome page.
TEST_F(OfflineEndToEnd, ContinueOfflineWithoutTheWorkspaceEndsTheSession) {
  prepare_registered_workspace();
  sign_in({{"school", "oakridge"}});
  const AccountKey key = account_key(stored_account());
  ASSERT_TRUE(stored_account().workspace);
  // The account's lease is still valid: offline access is ready.
  testing::off_main([&] {
    const auto store = *account_store_dir(app_);
    Index index = *load_account_index(store);
    index.entries.at(key).lease = unix_now() + 7200;
    return save_account_index(store, index).ok();
  });
  loads_.clear();
  school_page_goes_to("/desktop/continue-offline");
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return loaded(kWelcome) && !session().locking.load(); }, 40s))
      << ::testing::PrintToString(loads_);
  EXPECT_FALSE(loaded(kWelcomeAccounts));
  EXPECT_TRUE(main().visible());
  const Account locked = stored_account();
  EXPECT_TRUE(locked.online_locked);
  EXPECT_FALSE(locked.signed_out);
  EXPECT_FALSE(*selected_account_key(session()));
  EXPECT_TRUE(helper_runs().empty());
}

// Pausing a preparation from the school page: the helper is asked to stop while the workspace
// is being prepared; when it is ready, or nothing runs, the page is told it cannot.
TEST_F(OfflineEndToEnd, PauseSetupStopsAPreparationOrTellsThePage) {
  sign_in({{"school", "oakridge"}});
  Runtime& runtime = app_.states().get<Runtime>();
  script_helper("line {\"stage\":\"Preparing your workspace\"}\nwait-stop\nexit 0\n");
  school_page_goes_to("/desktop/setup-staff");
  const nlohmann::json request = helper_request();
  ASSERT_EQ(request["workspace"], kClaimed);
  const fs::path run = helper_runs().at(0);
  const std::string request_line = read_all(run / "stdin");

  school_page_goes_to("/desktop/pause-setup");
  ASSERT_TRUE(platform::pump_events_until([&] { return !is_runtime_busy(runtime); }, 20s));
  EXPECT_EQ(read_all(run / "stdin"), request_line + "stop\n");
  EXPECT_EQ(main().current_url(), origin_ + "/desktop/session");
  EXPECT_TRUE(school_page_events(main()).empty());

  // Nothing runs now: the page is told.
  school_page_goes_to("/desktop/pause-setup");
  ASSERT_TRUE(
      platform::pump_events_until([&] { return !school_page_events(main()).empty(); }, 20s));
  EXPECT_EQ(school_page_events(main()),
            std::vector<std::string>{"desktop-setup-cancel-unavailable"});

  // Ready: the page is told, and the workspace keeps running.
  testing::LocalHttpServer pages("text/html", "<!doctype html><title>offline school</title>");
  script_helper("ready " + std::to_string(pages.port()) + "\nwait-stop\nexit 0\n");
  main().evaluate_script("window.desktopEvents.length = 0;");
  school_page_goes_to("/desktop/setup-staff");
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return school_page_events(main()) == std::vector<std::string>{"desktop-setup-ready"}; },
      20s))
      << ::testing::PrintToString(school_page_events(main()));
  school_page_goes_to("/desktop/pause-setup");
  ASSERT_TRUE(
      platform::pump_events_until([&] { return school_page_events(main()).size() == 2; }, 20s));
  EXPECT_EQ(school_page_events(main()).back(), "desktop-setup-cancel-unavailable");
  EXPECT_TRUE(is_runtime_busy(runtime));
  EXPECT_EQ(registered_workspace_state(runtime, kClaimed), 1);
}

}  // namespace
}  // namespace qx
