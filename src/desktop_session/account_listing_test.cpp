// The saved-account listing against a real store (every case runs inside testing/with-keyring):
// each account state gives its label and offers, policy hides or forbids, and the facts around
// the rows (busy, a previous version's session, a local trial school).
#include "src/desktop_session/account_listing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/random_id.h"
#include "common/unix_time.h"
#include "config/app_config.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/runtime_state.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// An approved, eligible teacher with a workspace, no lease and never synchronised.
Account prepared_teacher(const std::string& environment = "production",
                         const std::string& account_id = "1c7d2b8f-4e2a-4b64-8d3f-9e2a1b5c6d7e") {
  Account a;
  a.environment = environment;
  a.school = "0b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6d";
  a.account = account_id;
  a.display = "Amara \"Ama\" Mensah";
  a.school_name = "Hillcrest Académie";
  a.role = "teacher";
  a.logo = "data:image/png;base64,iVBORw0KGgo=";
  a.secret_ref = *random_id();
  a.origin = "https://hillcrest.school.test";
  a.workspace = "5d8e3c9a-5f3b-4c75-9e4a-0f3b2c6d7e8f";
  a.approved = true;
  a.eligible = true;
  a.resume_id = *random_id();
  return a;
}

// Gives each test its own temporary data folder and policy folder, so that no case sees the user's
// real accounts or another test's files. Tests arrange the disk and the managed states, then read
// the result through list() or listed().
class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qx-listing-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    // Set before the store path is asked for below, because that path is taken from this variable.
    setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    app_.set_context(config::build_context());
    app_.states().manage<Session>();
    app_.states().manage<Runtime>();
    store_ = *account_store_dir(app_);
    app_data_ = store_.parent_path();
    // Spelled out by hand, so it must stay equal to the "Configuration" folder under the runtime
    // root that the listing looks in.
    configuration_ = tmp_ / "data/QuillmarSchool/Desktop2/Configuration";
  }
  // remove_all deletes links without following them, so the tests that plant links lose only the
  // links themselves.
  void TearDown() override { fs::remove_all(tmp_); }

  // The registry root is a plain folder here, and the policy key is a JSON file beneath it.
  // Truncating lets a test replace the policy between two listings.
  void set_policy(const std::string& json) {
    const fs::path file =
        tmp_ / "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/QuillmarSchool/Desktop.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << json;
  }

  // Starts from an empty index on each call, so the index holds just the given accounts. A failed
  // assertion leaves only this helper; the calling test carries on.
  void save(std::initializer_list<Account> accounts,
            std::optional<AccountKey> last = std::nullopt) {
    Index index;
    index.last_account = std::move(last);
    for (const Account& a : accounts) index.entries[account_key(a)] = a;
    ASSERT_TRUE(save_account_index(store_, index).ok());
  }

  static void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }

  Result<nlohmann::json> list() { return list_saved_accounts(app_, tmp_ / "registry"); }

  // For cases that expect success. A failure is recorded with its error text and null JSON is
  // returned; error() is evaluated only when the expectation fails.
  nlohmann::json listed() {
    auto listing = list();
    EXPECT_TRUE(listing.ok()) << listing.error();
    return listing ? *listing : nlohmann::json();
  }

  Session& session() { return app_.states().get<Session>(); }
  RuntimeState& runtime_state() { return **app_.states().get<Runtime>().state.lock(); }

  fs::path tmp_, store_, app_data_, configuration_;
  Application app_{{}};
};

// Each case starts from the prepared teacher and changes only what its name describes, so an
// expected value that differs from the first row's comes from that change or from the case's
// policy.
TEST_F(Listing, EachAccountStateGivesItsLabelAndOffers) {
  // Taken once for the whole table. Leases of n or n - 1 only grow older and a sync at n + 5 only
  // comes closer, so those cases hold as time passes. The sync at n + 10 must be listed while it
  // is still beyond the allowance, so slow cases should not go before it.
  const std::uint64_t now = unix_now();
  struct Case {
    const char* name;
    const char* policy;  // null: no policy file
    // A plain function pointer takes only lambdas without captures, which is why the time is
    // passed as an argument.
    void (*change)(Account&, std::uint64_t now);
    const char* state;
    bool unlock, can_renew, browser_required;
  } cases[] = {
      {"prepared, no lease yet", nullptr, [](Account&, std::uint64_t) {},
       "Offline preparation incomplete", false, true, false},
      {"offline ready", nullptr,
       [](Account& a, std::uint64_t n) {
         a.lease = n + 3600;
         a.synced = n - 60;
       },
       "Offline ready", true, true, false},
      {"lease expired one second ago", nullptr,
       [](Account& a, std::uint64_t n) {
         // One second past the end is expired, and so is the next case's lease of exactly n,
         // because the check is "at or before now". Renewal is still offered, since it does not
         // look at the lease.
         a.lease = n - 1;
         a.synced = n - 60;
       },
       "Offline authorisation expired", false, true, false},
      {"lease ends this second", nullptr, [](Account& a, std::uint64_t n) { a.lease = n; },
       "Offline authorisation expired", false, true, false},
      {"clock behind the last sync by ten seconds", nullptr,
       [](Account& a, std::uint64_t n) {
         a.lease = n + 3600;
         // The lease is good for an hour, but the sync check comes before the lease check in the
         // label and also blocks both offers. The workspace is what turns the distrust into a
         // browser sign-in.
         a.synced = n + 10;
       },
       "Offline authorisation expired", false, false, true},
      {"last sync five seconds ahead is still trusted", nullptr,
       [](Account& a, std::uint64_t n) {
         a.lease = n + 3600;
         // Five seconds ahead lies within the allowance, so the label and both offers match those
         // of an ordinary ready account.
         a.synced = n + 5;
       },
       "Offline ready", true, true, false},
      {"locked: the label and offers ignore the lock", nullptr,
       [](Account& a, std::uint64_t n) {
         // The lock reaches the row only as onlineLocked, which the loop below compares with the
         // saved value.
         a.online_locked = true;
         a.lease = n + 3600;
       },
       "Offline ready", true, true, false},
      {"signed in online only", nullptr,
       [](Account& a, std::uint64_t) {
         // Eligibility is tested before approval, so its label wins although both are false.
         // Without a workspace the browser is not required.
         a.approved = a.eligible = false;
         a.workspace.reset();
       },
       "Online access available", false, false, false},
      {"not approved yet", nullptr, [](Account& a, std::uint64_t) { a.approved = false; },
       "Offline access not ready", false, false, false},
      {"approved, no workspace claimed", nullptr,
       [](Account& a, std::uint64_t n) {
         // The workspace is tested before a running lease earns "Offline ready", so an hour's
         // lease does not help. Policy and sync are both fine here, so the refused renewal comes
         // from the request check.
         a.workspace.reset();
         a.lease = n + 3600;
       },
       "Offline preparation incomplete", false, false, false},
      {"not a staff role", nullptr,
       [](Account& a, std::uint64_t n) {
         // Role names are case-sensitive. The label does not look at the role, so it still says
         // ready while the request check withholds both offers.
         a.role = "Teacher";
         a.lease = n + 3600;
       },
       "Offline ready", false, false, false},
      {"recovery", nullptr,
       [](Account& a, std::uint64_t n) {
         // Recovery outranks a running lease in the label, and together with the workspace it
         // requires the browser.
         a.recovery = true;
         a.lease = n + 3600;
       },
       "Recovery required", false, false, true},
      {"recovery without a workspace", nullptr,
       [](Account& a, std::uint64_t) {
         // Shows that recovery alone does not require the browser; a workspace has to be there
         // too.
         a.recovery = true;
         a.workspace.reset();
       },
       "Recovery required", false, false, false},
      {"signed out, also in recovery", nullptr,
       [](Account& a, std::uint64_t n) {
         // Signing out is tested first, so its label hides the recovery one. The browser is
         // required because of the recovery flag, not because of the sign-out.
         a.signed_out = a.recovery = true;
         a.lease = n + 3600;
       },
       "Sign in again", false, false, true},
      {"policy permits offline data explicitly", R"({"AllowPersonalOfflineData":1})",
       [](Account& a, std::uint64_t n) { a.lease = n + 3600; }, "Offline ready", true, true, false},
      {"policy forbids offline data", R"({"AllowPersonalOfflineData":0})",
       [](Account& a, std::uint64_t n) { a.lease = n + 3600; }, "Online access available", false,
       false, true},
      {"policy value 2 forbids too", R"({"AllowPersonalOfflineData":2})",
       [](Account&, std::uint64_t) {}, "Online access available", false, false, true},
      {"unreadable policy value forbids", R"({"AllowPersonalOfflineData":"1"})",
       [](Account& a, std::uint64_t n) { a.lease = n + 3600; }, "Online access available", false,
       false, true},
      {"forbidden without a workspace needs no browser", R"({"AllowPersonalOfflineData":0})",
       [](Account& a, std::uint64_t) { a.workspace.reset(); }, "Online access available", false,
       false, false},
      {"forbidden and signed out", R"({"AllowPersonalOfflineData":0})",
       [](Account& a, std::uint64_t) { a.signed_out = true; }, "Sign in again", false, false, true},
      {"forbidden and in recovery", R"({"AllowPersonalOfflineData":0})",
       [](Account& a, std::uint64_t) { a.recovery = true; }, "Recovery required", false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's policy, so that a null policy really means no file.
    fs::remove_all(tmp_ / "registry");
    if (c.policy) set_policy(c.policy);
    Account a = prepared_teacher();
    c.change(a, now);
    // The account key is the same in every round, so the index holds one entry each time.
    save({a});
    const nlohmann::json listing = listed();
    ASSERT_EQ(listing["accounts"].size(), 1u);
    const nlohmann::json& row = listing["accounts"][0];
    EXPECT_EQ(row["state"], c.state);
    EXPECT_EQ(row["unlock"], c.unlock);
    EXPECT_EQ(row["canRenew"], c.can_renew);
    EXPECT_EQ(row["browserRequired"], c.browser_required);
    EXPECT_EQ(row["signedOut"], a.signed_out);
    EXPECT_EQ(row["onlineLocked"], a.online_locked);
    EXPECT_EQ(row["synced"], a.synced);
  }
}

// Compares the whole text, so an extra field fails the test as surely as a missing one. The JSON
// object sorts its keys, so the order in which the listing assigns them does not matter.
TEST_F(Listing, ReplyCarriesOnlyTheListedFieldsInKeyOrder) {
  Account a = prepared_teacher();
  // A sync time in the past is trusted, so renewal is offered while the past lease gives the
  // expired label and no unlock.
  a.synced = 1700000000;
  a.lease = 1700000100;  // long past
  a.online_locked = true;
  save({a}, account_key(a));
  auto listing = list();
  ASSERT_TRUE(listing.ok()) << listing.error();
  // Identifiers, origin, workspace, approval flags, lease, resume identifier and token file
  // name stay inside; names and quotation marks pass unchanged.
  EXPECT_EQ(listing->dump(),
            R"({"accounts":[{"browserRequired":false,"canRenew":true,)"
            R"("display":"Amara \"Ama\" Mensah",)"
            R"("key":"production.0b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6d.)"
            R"(1c7d2b8f-4e2a-4b64-8d3f-9e2a1b5c6d7e","logo":"data:image/png;base64,iVBORw0KGgo=",)"
            R"("onlineLocked":true,"role":"teacher","school":"Hillcrest Académie",)"
            R"("signedOut":false,"state":"Offline authorisation expired","synced":1700000000,)"
            R"("unlock":false}],"busy":false,)"
            R"("lastAccount":"production.0b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6d.)"
            R"(1c7d2b8f-4e2a-4b64-8d3f-9e2a1b5c6d7e","legacy":false,"legacyPersonal":false,)"
            R"("trial":false})");
}

// The accounts are saved as staging, production, demo, with account identifiers rising in that
// order. Sorting by key gives the exact reverse, so neither save order nor identifier order could
// pass.
TEST_F(Listing, RowsFollowKeyOrderAndLastAccountIsPassedUnchanged) {
  const Account staging = prepared_teacher("staging", "00000000-0000-4000-8000-000000000001");
  const Account production = prepared_teacher("production", "00000000-0000-4000-8000-000000000002");
  const Account demo = prepared_teacher("demo", "00000000-0000-4000-8000-000000000003");
  // The last account names no saved entry, which shows that the listing does not check it against
  // the rows.
  save({staging, production, demo}, "demo.no-such-account");
  const nlohmann::json listing = listed();
  ASSERT_EQ(listing["accounts"].size(), 3u);
  EXPECT_EQ(listing["accounts"][0]["key"], account_key(demo));
  EXPECT_EQ(listing["accounts"][1]["key"], account_key(production));
  EXPECT_EQ(listing["accounts"][2]["key"], account_key(staging));
  EXPECT_EQ(listing["lastAccount"], "demo.no-such-account");
}

TEST_F(Listing, HiddenAccountsLeaveTheOtherFactsReported) {
  // The trial file and the locking flag are set once before the loop, so both facts must stay true
  // whether or not the rows are hidden.
  touch(configuration_ / "provisional-workspace");
  session().locking = true;
  Account a = prepared_teacher();
  save({a}, account_key(a));
  struct Case {
    // Zero or an absent value shows the accounts. Any other number hides them, and so does a value
    // or file that cannot be read. The last case sets only an unrelated policy, so it counts as
    // absent.
    const char* policy;
    bool hidden;
  } cases[] = {{R"({"HideSavedAccounts":1})", true},
               {R"({"HideSavedAccounts":7})", true},
               {R"({"HideSavedAccounts":"0"})", true},  // not a number: unreadable
               {"{not json", true},
               {R"({"HideSavedAccounts":0})", false},
               {R"({"AllowRememberedUnlock":0})", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    set_policy(c.policy);
    const nlohmann::json listing = listed();
    EXPECT_EQ(listing["accounts"].size(), c.hidden ? 0u : 1u);
    // Hiding must also blank the last account, or its key would still name a saved account.
    EXPECT_EQ(listing["lastAccount"],
              c.hidden ? nlohmann::json(nullptr) : nlohmann::json(account_key(a)));
    EXPECT_EQ(listing["trial"], true);
    EXPECT_EQ(listing["busy"], true);
  }
}

// Hiding the rows does not skip loading the index, so a damaged one is an error and not an empty
// list.
TEST_F(Listing, HiddenAccountsStillNeedAReadableIndex) {
  set_policy(R"({"HideSavedAccounts":1})");
  fs::create_directories(store_);
  // Written directly because save() always produces a complete index, while this one holds nothing
  // but a revision.
  ASSERT_TRUE(write_protected_file(store_, kAccountIndexFile, "{\"revision\":1}").ok());
  auto listing = list();
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error(), "The account index requires recovery.");
}

TEST_F(Listing, PreviousVersionFilesCountOnlyBeforeTheFirstSave) {
  struct Case {
    const char* name;
    bool origin, personal;
  } cases[] = {{"neither", false, false},
               {"origin only", true, false},
               {"personal only", false, true},
               {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole folder also removes the store saved by the previous round, which brings
    // the revision back to 0.
    fs::remove_all(app_data_);
    if (c.origin) touch(app_data_ / "online-session.origin");
    if (c.personal) touch(app_data_ / "online-session.personal");
    nlohmann::json listing = listed();
    EXPECT_EQ(listing["accounts"], nlohmann::json::array());
    EXPECT_EQ(listing["lastAccount"], nullptr);
    EXPECT_EQ(listing["legacy"], c.origin);
    EXPECT_EQ(listing["legacyPersonal"], c.personal);
    // Listing writes nothing: no store folder appears.
    EXPECT_FALSE(fs::exists(store_));

    // An index without accounts still counts as a save. The older files stay on disk, so the
    // change to false comes from the revision alone.
    save({});  // revision 1
    listing = listed();
    EXPECT_EQ(listing["legacy"], false);
    EXPECT_EQ(listing["legacyPersonal"], false);
  }
  // A folder in a file's place is not a previous version's file.
  fs::remove_all(app_data_);
  // The folder was cleared just before, so the revision is 0 again and the files are really looked
  // at; otherwise false would prove nothing.
  fs::create_directories(app_data_ / "online-session.origin");
  fs::create_directories(app_data_ / "online-session.personal");
  const nlohmann::json listing = listed();
  EXPECT_EQ(listing["legacy"], false);
  EXPECT_EQ(listing["legacyPersonal"], false);
}

// The previous version's files are found by the data folder's link rule: a data folder that is
// itself a link is the user's layout and is followed; a link inside it is not a file.
TEST_F(Listing, PreviousVersionFilesFollowTheDataFolderLinkRule) {
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The link's target is a real file, so a false answer below comes from the link itself and not
  // from a missing target.
  touch(elsewhere / "file");
  touch(app_data_ / "online-session.origin");
  fs::create_symlink(elsewhere / "file", app_data_ / "online-session.personal");
  nlohmann::json listing = listed();
  EXPECT_EQ(listing["legacy"], true);
  EXPECT_EQ(listing["legacyPersonal"], false);

  // Frees the name "data" so that the link made below can take its place.
  fs::remove_all(tmp_ / "data");
  const fs::path real = tmp_ / "real-data";
  // lexically_relative works on the text of the paths alone, so it still gives the application
  // folder's place below "data" after that folder has been removed.
  touch(real / app_data_.lexically_relative(tmp_ / "data") / "online-session.origin");
  touch(real / app_data_.lexically_relative(tmp_ / "data") / "online-session.personal");
  fs::create_directory_symlink(real, tmp_ / "data");
  listing = listed();
  EXPECT_EQ(listing["legacy"], true);
  EXPECT_EQ(listing["legacyPersonal"], true);
}

TEST_F(Listing, TrialNeedsAProvisionalFileAndNoRemovalMark) {
  const fs::path provisional = configuration_ / "provisional-workspace";
  const fs::path removed = configuration_ / "removed-trial";
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& provisional, const fs::path& removed);
    bool trial;
  } cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, false},
      {"provisional file", [](const fs::path& p, const fs::path&) { touch(p); }, true},
      {"provisional folder", [](const fs::path& p, const fs::path&) { fs::create_directories(p); },
       false},
      {"provisional link to a file",
       [](const fs::path& p, const fs::path&) {
         touch(p.parent_path() / "target");
         // A relative target is resolved from the link's own folder, which is where the file was
         // just made.
         fs::create_symlink("target", p);
       },
       true},
      {"removal mark as a file",
       [](const fs::path& p, const fs::path& r) {
         touch(p);
         touch(r);
       },
       false},
      {"removal mark as a folder",
       [](const fs::path& p, const fs::path& r) {
         touch(p);
         // Any existing thing under this name counts as a mark, unlike the provisional entry,
         // which must be a regular file.
         fs::create_directories(r);
       },
       false},
      {"removal mark a dangling link",
       [](const fs::path& p, const fs::path& r) {
         touch(p);
         // The existence check follows the link and finds nothing, so the mark does not count and
         // the trial is still reported.
         fs::create_symlink("nowhere", r);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder, so links and marks from the previous one cannot
    // change the answer. The folder itself is needed by the cases that create an entry directly.
    fs::remove_all(configuration_);
    fs::create_directories(configuration_);
    c.prepare(provisional, removed);
    EXPECT_EQ(listed()["trial"], c.trial);
  }
}

TEST_F(Listing, BusyWhileTheRuntimeWorksOrTheSessionLocks) {
  // Idle comes last so that the loop leaves the runtime idle; the checks that follow then depend
  // on the locking flag and the poisoned state alone.
  for (RuntimePhase phase : {RuntimePhase::kStarting, RuntimePhase::kReady, RuntimePhase::kStopping,
                             RuntimePhase::kIdle}) {
    runtime_state().phase = phase;
    EXPECT_EQ(listed()["busy"], phase != RuntimePhase::kIdle) << static_cast<int>(phase);
  }
  session().locking = true;
  EXPECT_EQ(listed()["busy"], true);
  session().locking = false;
  // A poisoned runtime state counts as busy, although the phase was last set to idle and the
  // session is not locking.
  app_.states().get<Runtime>().state.lock()->poison();
  EXPECT_EQ(listed()["busy"], true);
}

// Takes the steps in the order the listing runs into them where it can: the data folder, then the
// store, then the storage lock, each undone before the next where it would interfere.
TEST_F(Listing, FailuresAreTheStepsOwnSentences) {
  // No usable local data folder.
  const char* home = std::getenv("HOME");
  // Copied before the variable is removed, because the pointer from getenv may not stay valid.
  const std::string saved_home = home ? home : "";
  // A relative path is not accepted as a data folder, and without HOME there is nothing to fall
  // back on.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  unsetenv("HOME");
  auto listing = list();
  // Both variables are put back before the first assertion, since a failed ASSERT returns at once
  // and would leave the process with the changed environment.
  if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error(), "Cannot locate your desktop profile.");

  // A store that is a link elsewhere.
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directories(app_data_);
  fs::create_directory_symlink(tmp_ / "elsewhere", store_);
  listing = list();
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error(), "Linked account storage requires recovery.");
  // Removes the link and not its target, so the next failure cannot come from linked storage.
  fs::remove(store_);

  // A damaged storage lock refuses every later listing; the lock is not left held.
  session().storage_lock.lock()->poison();
  // A single call would not show what a refused listing leaves behind, so the second must give the
  // same sentence.
  for (int i = 0; i < 2; ++i) {
    listing = list();
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(listing.error(), "Account storage unavailable.");
  }
}

}  // namespace
}  // namespace qx
