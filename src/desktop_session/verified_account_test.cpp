// Recording a verified account into a real store (testing/with-keyring): what the school's
// reply must hold, which claimed workspaces are present here, what an earlier record passes
// on, and when the token file is kept, written or removed.
#include "src/desktop_session/verified_account.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "common/random_id.h"
#include "src/desktop_session/account_store.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The identifiers are lower-case UUID texts containing letters, so putting them in capitals gives
// a different text for the same UUID.
constexpr char kSchool[] = "0b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6d";
constexpr char kAccount[] = "5e2f9c1d-7a3b-4c8e-9f0a-1b2c3d4e5f60";
constexpr char kWorkspace[] = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
constexpr char kOtherWorkspace[] = "f0e1d2c3-b4a5-4697-8879-6a5b4c3d2e1f";
constexpr char kOrigin[] = "https://hill.school.test";
constexpr char kToken[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr char kNewToken[] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
constexpr char kMustVerify[] = "The server must verify this account.";
constexpr char kInvalidIdentity[] = "Invalid server account identity.";
constexpr char kInvalidClaim[] = "Invalid workspace claim.";

// Changes ASCII letters only; digits and hyphens stay, so the result is still UUID text.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Gives each test its own temporary folder with paths for a store and a runtime root. Neither is
// created here, so a store that exists later shows that something was written.
class VerifiedAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qx-verified-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    store_ = tmp_ / "store";
    runtime_ = tmp_ / "runtime";
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // The `data` of a reply for a teacher of kSchool claiming kWorkspace, offline approved.
  static json data() {
    // Built anew on each call, so a test can change one member without affecting the next case.
    // The braces around kWorkspace make a JSON array of one text.
    return {{"desktop_account",
             {{"environment", "production"},
              {"school", kSchool},
              {"account", kAccount},
              {"display", "Ada Lovelace"},
              {"school_name", "Hill School"},
              {"role", "teacher"},
              {"workspaces", {kWorkspace}}}},
            {"offline_approved", true},
            {"can_prepare_offline", true}};
  }

  // Makes the workspace prepared on this computer (its folder in lower case, as the helper
  // names it).
  void prepare(const std::string& id) {
    // Only the hyphens are removed, so callers have to pass a lower-case id for the folder to be
    // found.
    std::string hex;
    for (char c : id)
      if (c != '-') hex += c;
    fs::create_directories(runtime_ / "Registered" / hex);
    // The content does not matter to these tests, as recording only looks at whether the file
    // exists.
    std::ofstream(runtime_ / "Registered" / hex / "identity.json") << "{}";
  }

  // Defaults describe the ordinary case: the usual token and origin, with no particular account
  // expected. Tests pass only what they vary.
  Result<Account> record(const json& reply_data, const std::string& token = kToken,
                         std::optional<AccountKey> expected = std::nullopt,
                         const std::string& origin = kOrigin) {
    return store_verified_account(store_, runtime_,
                                  VerifiedSession{origin, reply_data, expected, token});
  }

  // The files of the store folder other than the index.
  std::set<std::string> token_files() {
    // A store that was never created gives an empty set. Everything but the index is listed, so a
    // stray leftover file would also make a comparison fail.
    std::set<std::string> names;
    if (fs::exists(store_))
      for (const auto& e : fs::directory_iterator(store_))
        if (e.path().filename() != "index.v2") names.insert(e.path().filename().string());
    return names;
  }

  // Saves `earlier` as the index entry for its key, with its token file.
  void save_earlier(const Account& earlier, const std::string& token = kToken) {
    // The token file is written before the index that names it, in the same order as the code
    // under test. A failed assertion here leaves only this helper, not the calling test.
    ASSERT_TRUE(write_protected_file(store_, earlier.secret_ref, token).ok());
    auto index = load_account_index(store_);
    ASSERT_TRUE(index.ok()) << index.error();
    index->entries[account_key(earlier)] = earlier;
    ASSERT_TRUE(save_account_index(store_, *index).ok());
  }

  fs::path tmp_, store_, runtime_;
};

TEST_F(VerifiedAccount, TheReplyMustDescribeTheAccountAndNothingIsWrittenOtherwise) {
  // One byte over the limit of 512.
  const std::string long_label(513, 'x');
  // Each case spoils one thing in an otherwise valid reply and names the error expected. The
  // environment, school and account must first be texts, or the server "must verify"; only then
  // are their values judged, which gives the identity error. A school of 7 therefore fails
  // differently from a school of "hill".
  const struct {
    const char* name;
    std::function<void(json&)> change;
    std::optional<AccountKey> expected;
    const char* error;
  } cases[] = {
      {"no desktop_account", [](json& d) { d.erase("desktop_account"); }, {}, kMustVerify},
      {"data not an object", [](json& d) { d = json::array({d}); }, {}, kMustVerify},
      {"environment missing",
       [](json& d) { d["desktop_account"].erase("environment"); },
       {},
       kMustVerify},
      {"school not a string", [](json& d) { d["desktop_account"]["school"] = 7; }, {}, kMustVerify},
      {"display of 513 bytes",
       [&](json& d) { d["desktop_account"]["display"] = long_label; },
       {},
       kMustVerify},
      {"school_name of 513 bytes",
       [&](json& d) { d["desktop_account"]["school_name"] = long_label; },
       {},
       kMustVerify},
      {"role of 513 bytes",
       [&](json& d) { d["desktop_account"]["role"] = long_label; },
       {},
       kMustVerify},
      {"role missing", [](json& d) { d["desktop_account"].erase("role"); }, {}, kMustVerify},
      {"environment in capitals",
       [](json& d) { d["desktop_account"]["environment"] = "Production"; },
       {},
       kInvalidIdentity},
      {"unknown environment",
       [](json& d) { d["desktop_account"]["environment"] = "test"; },
       {},
       kInvalidIdentity},
      {"school not UUID text",
       [](json& d) { d["desktop_account"]["school"] = "hill"; },
       {},
       kInvalidIdentity},
      {"account not UUID text",
       [](json& d) { d["desktop_account"]["account"] = std::string(kAccount) + "0"; },
       {},
       kInvalidIdentity},
      {"another account expected", [](json&) {},
       std::string("production.") + kSchool + "." + kOtherWorkspace,
       "The browser approved a different account. Choose the selected account and try again."},
      {"the expected key in other letter case", [](json&) {},
       std::string("production.") + upper(kSchool) + "." + kAccount,
       "The browser approved a different account. Choose the selected account and try again."},
      {"workspaces missing",
       [](json& d) { d["desktop_account"].erase("workspaces"); },
       {},
       kInvalidClaim},
      {"workspaces empty",
       [](json& d) { d["desktop_account"]["workspaces"] = json::array(); },
       {},
       kInvalidClaim},
      {"nine workspaces",
       [](json& d) {
         // Nine copies of one valid id are refused, which shows that the limit of eight applies
         // before repeats are dropped.
         d["desktop_account"]["workspaces"] = json::array();
         for (int i = 0; i < 9; ++i) d["desktop_account"]["workspaces"].push_back(kWorkspace);
       },
       {},
       kInvalidClaim},
      {"a workspace that is not UUID text",
       [](json& d) {
         // The first claim is valid and prepared here, yet one bad text after it refuses the whole
         // list.
         d["desktop_account"]["workspaces"] = {kWorkspace, "x"};
       },
       {},
       kInvalidClaim},
      {"workspaces not an array",
       [](json& d) { d["desktop_account"]["workspaces"] = kWorkspace; },
       {},
       kInvalidClaim},
  };
  // With the workspace in place, the unspoilt reply would be recorded, so each refusal comes from
  // the change made by its case.
  prepare(kWorkspace);
  for (const auto& c : cases) {
    json d = data();
    c.change(d);
    auto recorded = record(d, kToken, c.expected);
    ASSERT_FALSE(recorded.ok()) << c.name;
    EXPECT_EQ(recorded.error(), c.error) << c.name;
    // The store folder must not even exist, so neither a token file nor an index was written
    // before the refusal. As the cases share one store path, this also keeps them independent.
    EXPECT_FALSE(fs::exists(store_)) << c.name;
  }
}

TEST_F(VerifiedAccount, LabelsAndLogo) {
  const std::string png = "data:image/png;base64,";
  const std::string jpeg = "data:image/jpeg;base64,";
  // A logo that is not accepted leaves the field empty while the account is still recorded. The
  // sizes sit on both sides of the bounds: 21 bytes is the PNG prefix cut short by one, 22 is the
  // bare prefix, and 89,999 is the largest size kept. Each long text subtracts the prefix length
  // so that the total comes out exact.
  const struct {
    const char* name;
    std::optional<json> logo;
    bool kept;
  } cases[] = {
      {"no logo", std::nullopt, false},
      {"not a string", json(5), false},
      {"21 bytes", json(png.substr(0, 21)), false},
      {"the bare PNG prefix", json(png), true},
      {"a JPEG", json(jpeg + "/9j/"), true},
      {"another image type", json("data:image/gif;base64,R0lGOD"), false},
      {"89,999 bytes", json(png + std::string(89'999 - png.size(), 'A')), true},
      {"90,000 bytes", json(png + std::string(90'000 - png.size(), 'A')), false},
  };
  for (const auto& c : cases) {
    json d = data();
    d["desktop_account"]["display"] = std::string(512, 'd');  // the longest label accepted
    // A label must be present and be a text, but it may be empty.
    d["desktop_account"]["role"] = "";
    if (c.logo) d["desktop_account"]["logo"] = *c.logo;
    auto recorded = record(d);
    ASSERT_TRUE(recorded.ok()) << c.name << ": " << recorded.error();
    // For a refused logo the expected value is empty text, not the text that was sent.
    EXPECT_EQ(recorded->logo, c.kept ? c.logo->get<std::string>() : "") << c.name;
    EXPECT_EQ(recorded->display, std::string(512, 'd')) << c.name;
    EXPECT_EQ(recorded->role, "") << c.name;
  }
}

TEST_F(VerifiedAccount, ARecordIsSavedAsTheLastAccountWithItsToken) {
  prepare(kWorkspace);
  json d = data();
  // The text "yes" and the missing member below are two ways for a flag not to be true; both have
  // to come out false without refusing the reply.
  d["offline_approved"] = "yes";  // only a JSON true counts
  d.erase("can_prepare_offline");
  auto recorded = record(d);
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  // The key joins environment, school and account with full stops, written out here so that a
  // change in its form is noticed.
  const AccountKey key = std::string("production.") + kSchool + "." + kAccount;
  EXPECT_EQ(account_key(*recorded), key);
  EXPECT_EQ(recorded->origin, kOrigin);
  EXPECT_EQ(recorded->workspace, kWorkspace);
  EXPECT_FALSE(recorded->approved);
  EXPECT_FALSE(recorded->eligible);
  EXPECT_FALSE(recorded->recovery);
  auto index = load_account_index(store_);
  ASSERT_TRUE(index.ok()) << index.error();
  // The first save into an empty store gives revision 1, so the whole recording saves the index
  // once.
  EXPECT_EQ(index->revision, 1u);
  EXPECT_EQ(index->last_account, key);
  // Compares the whole record, so a field lost between saving and loading would show here.
  EXPECT_EQ(index->entries.at(key), *recorded);
  EXPECT_EQ(*read_saved_session(store_, *recorded), kToken);
  // One token file exists, under the very name the record holds.
  EXPECT_EQ(token_files(), std::set<std::string>{recorded->secret_ref});

  // Identity texts are kept as received: the same account in capitals is another key.
  d = data();
  // Only the school's letter case changes. The text is still a valid UUID, so it passes the
  // identity check and forms a second key.
  d["desktop_account"]["school"] = upper(kSchool);
  auto capitals = record(d);
  ASSERT_TRUE(capitals.ok()) << capitals.error();
  EXPECT_EQ(capitals->school, upper(kSchool));
  index = load_account_index(store_);
  // The lower-case entry is still there: a second account was added and nothing was replaced.
  EXPECT_EQ(index->entries.size(), 2u);
  EXPECT_EQ(index->last_account, account_key(*capitals));
}

// A claim finds its folder whatever its letter case, and is recorded as the school sent it;
// repeats are dropped by exact text.
TEST_F(VerifiedAccount, PresentWorkspacesAreFoundWhateverTheCaseOfTheClaim) {
  // Each case lists the folders prepared here, the claims in the order sent, and what should be
  // recorded. The first claim found here becomes the workspace, spelled as claimed. When one id is
  // claimed in capitals and then in lower case, both lead to the same folder but are two different
  // texts, so two count as present and recovery is set. Claiming the same text twice counts once.
  const struct {
    const char* name;
    std::vector<std::string> prepared;
    json claims;
    std::optional<std::string> workspace;
    bool recovery;
  } cases[] = {
      {"not prepared here", {}, {kWorkspace}, std::nullopt, false},
      {"claimed twice", {kWorkspace}, {kWorkspace, kWorkspace}, kWorkspace, false},
      {"claimed in capitals", {kWorkspace}, {upper(kWorkspace)}, upper(kWorkspace), false},
      {"claimed in capitals twice",
       {kWorkspace},
       {upper(kWorkspace), upper(kWorkspace)},
       upper(kWorkspace),
       false},
      {"claimed in both cases",
       {kWorkspace},
       {upper(kWorkspace), kWorkspace},
       upper(kWorkspace),
       true},
      {"the first claim is missing",
       {kOtherWorkspace},
       {kWorkspace, kOtherWorkspace},
       kOtherWorkspace,
       false},
      {"two prepared",
       {kWorkspace, kOtherWorkspace},
       {kOtherWorkspace, upper(kWorkspace)},
       kOtherWorkspace,
       true},
  };
  for (const auto& c : cases) {
    // The store is emptied as well as the runtime folder. An earlier record with another workspace
    // could otherwise set recovery and hide what the claims alone decide.
    fs::remove_all(runtime_);
    fs::remove_all(store_);
    for (const auto& id : c.prepared) prepare(id);
    json d = data();
    d["desktop_account"]["workspaces"] = c.claims;
    auto recorded = record(d);
    ASSERT_TRUE(recorded.ok()) << c.name << ": " << recorded.error();
    EXPECT_EQ(recorded->workspace, c.workspace) << c.name;
    EXPECT_EQ(recorded->recovery, c.recovery) << c.name;
  }
}

TEST_F(VerifiedAccount, WhatAnEarlierRecordPassesOn) {
  // An earlier record from which everything can be passed on: same origin, same workspace,
  // approved, eligible and synchronised. Each case below takes away one or two of these
  // conditions. The lease and the synchronisation value differ, so a mix-up between them would
  // show.
  Account base;
  base.environment = "production";
  base.school = kSchool;
  base.account = kAccount;
  base.origin = kOrigin;
  base.workspace = kWorkspace;
  base.approved = true;
  base.eligible = true;
  base.resume_id = "resume";
  base.lease = 5000;
  base.synced = 4000;
  // Resume id, lease and recovery follow separate rules, so the cases tell them apart. Another
  // origin or a missing earlier approval loses the resume id but keeps the lease of 5000; missing
  // eligibility does the opposite. A workspace that is gone loses both, and sets recovery only if
  // the account had synchronised.
  const struct {
    const char* name;
    std::function<void(Account&)> earlier;
    bool prepared;  // kWorkspace is prepared here
    std::optional<std::string> resume_id;
    std::uint64_t lease;
    bool recovery;
  } cases[] = {
      {"same workspace still present", [](Account&) {}, true, "resume", 5000, false},
      {"workspace no longer present", [](Account&) {}, false, std::nullopt, 0, true},
      {"signed out", [](Account& e) { e.signed_out = true; }, true, std::nullopt, 0, false},
      {"another origin", [](Account& e) { e.origin = "https://dale.school.test"; }, true,
       std::nullopt, 5000, false},
      {"not approved before", [](Account& e) { e.approved = false; }, true, std::nullopt, 5000,
       false},
      {"not eligible before", [](Account& e) { e.eligible = false; }, true, "resume", 0, false},
      {"recovery is worked out afresh",
       [](Account& e) {
         // Both marks are set on the old record to show that neither is copied: recovery is worked
         // out again and the lock starts cleared.
         e.recovery = true;
         e.online_locked = true;
       },
       true, "resume", 5000, false},
      {"never synchronised, workspace gone", [](Account& e) { e.synced = 0; }, false, std::nullopt,
       0, false},
      {"no workspace before, none present",
       [](Account& e) {
         // With no workspace before and none now, the workspace counts as unchanged, so the lease
         // stays. The resume id needs an actual workspace and is lost.
         e.workspace.reset();
         e.synced = 0;
       },
       false, std::nullopt, 5000, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(runtime_);
    fs::remove_all(store_);
    if (c.prepared) prepare(kWorkspace);
    Account earlier = base;
    // Each earlier record needs its own token file name, because the base leaves that field unset.
    earlier.secret_ref = *random_id();
    // The change is applied before saving, so recording reads the altered record from disk.
    c.earlier(earlier);
    save_earlier(earlier);
    auto recorded = record(data());
    ASSERT_TRUE(recorded.ok()) << c.name << ": " << recorded.error();
    EXPECT_EQ(recorded->resume_id, c.resume_id) << c.name;
    EXPECT_EQ(recorded->lease, c.lease) << c.name;
    EXPECT_EQ(recorded->recovery, c.recovery) << c.name;
    // Compared with the altered record, as some cases set it to zero; the value is carried over
    // whatever else is lost.
    EXPECT_EQ(recorded->synced, earlier.synced) << c.name;
    // Signing in again clears the signed-out mark, even in the case that set it.
    EXPECT_FALSE(recorded->signed_out) << c.name;
    EXPECT_FALSE(recorded->online_locked) << c.name;
  }

  // A record written in lower case still reads and passes on what it holds for the same claim;
  // the same workspace claimed in capitals is another text, so nothing is passed on.
  for (const bool capitals : {false, true}) {
    fs::remove_all(runtime_);
    fs::remove_all(store_);
    prepare(kWorkspace);
    Account earlier = base;
    earlier.secret_ref = *random_id();
    save_earlier(earlier);
    json d = data();
    // The folder on disk is the same in both rounds; only the spelling of the claim differs.
    if (capitals) d["desktop_account"]["workspaces"] = {upper(kWorkspace)};
    auto recorded = record(d);
    ASSERT_TRUE(recorded.ok()) << recorded.error();
    EXPECT_EQ(recorded->workspace, capitals ? upper(kWorkspace) : kWorkspace);
    EXPECT_EQ(recorded->resume_id, capitals ? std::nullopt : std::optional<std::string>("resume"));
    EXPECT_EQ(recorded->lease, capitals ? 0u : 5000u);
    // In capitals the earlier workspace is not found among those present, and the account had
    // synchronised, so recovery is set.
    EXPECT_EQ(recorded->recovery, capitals);
  }
}

TEST_F(VerifiedAccount, TheTokenFileIsKeptOnlyForTheSameTokenAndSchool) {
  prepare(kWorkspace);
  // The first recording creates the token file that the next one should keep.
  auto first = record(data());
  ASSERT_TRUE(first.ok()) << first.error();

  // The same token from the same school: the file stays, nothing new is written.
  auto same = record(data());
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->secret_ref, first->secret_ref);
  // Had a second file been written under a fresh name, the set would hold two names.
  EXPECT_EQ(token_files(), std::set<std::string>{first->secret_ref});

  // The cases build on each other. The first stores the new token, so the second sends a token
  // that is already saved and changes only the school. That alone has to be enough for a new file.
  const struct {
    const char* name;
    const char* token;
    const char* origin;
  } cases[] = {{"a new token", kNewToken, kOrigin},
               {"the same token from another school", kNewToken, "https://dale.school.test"}};
  // Holds the file name from the step before, so each case is compared with its direct
  // predecessor.
  std::string previous = first->secret_ref;
  for (const auto& c : cases) {
    auto next = record(data(), c.token, std::nullopt, c.origin);
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.error();
    EXPECT_NE(next->secret_ref, previous) << c.name;
    // The old file went once the index no longer named it.
    EXPECT_EQ(token_files(), std::set<std::string>{next->secret_ref}) << c.name;
    // Reads the token back through the new record, which shows that the new file holds the right
    // content and not only a new name.
    EXPECT_EQ(*read_saved_session(store_, *next), c.token) << c.name;
    previous = next->secret_ref;
  }

  // A signed-out record's file is replaced even for the same token.
  auto index = load_account_index(store_);
  // Every recording in this test used the same identity, so the index holds one entry and the
  // first is the right one.
  Account& entry = index->entries.begin()->second;
  entry.signed_out = true;
  ASSERT_TRUE(save_account_index(store_, *index).ok());
  // Token and school equal those of the last case, so the signed-out mark is the only reason left
  // for a new file.
  auto again = record(data(), kNewToken, std::nullopt, "https://dale.school.test");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again->secret_ref, previous);
  // The signed-out record's file is gone, and only the new one remains.
  EXPECT_EQ(token_files(), std::set<std::string>{again->secret_ref});
}

}  // namespace
}  // namespace qx
