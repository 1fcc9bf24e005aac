// Recovery backups without a database: the backup header, the recovery input, the trial's
// markers that decide what may be opened or restored, the refusals of coordinated
// maintenance, and the passphrase dialog's rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/random_id.h"
#include "helper/recovery/abandoned_restores.h"
#include "helper/recovery/backup_file.h"
#include "helper/recovery/restore.h"
#include "helper/recovery/trial_markers.h"
#include "helper/runtime_paths.h"
#include "platform/recovery_dialogs.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

// Both identifiers are 32 lower-case hex digits, the form the markers and the workspace folders
// use. They differ, so a test can set a matching school against a foreign one.
constexpr char kId[] = "0123456789abcdef0123456789abcdef";
constexpr char kOther[] = "fedcba9876543210fedcba9876543210";

// Eight bytes of magic and then the identifier's raw bytes, so 16 bytes passed in give a header of
// 24. The length is not checked here, and callers cut the result to get a short one.
std::string header_of(const std::string& id_bytes) {
  return std::string("QXLOCAL1") + id_bytes;
}

// Binary mode and the whole buffer, so that line ends and odd bytes compare exactly. A file that
// cannot be opened reads as an empty string, the same as an empty file.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everything below a folder, names and contents, to show that nothing changed.
std::string snapshot(const fs::path& folder) {
  std::string out;
  // A folder that does not exist and one that is empty both give an empty text.
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out += e.path().string() + (e.is_regular_file() ? "=" + read(e.path()) : "/") + "\n";
  return out;
}

TEST(BackupHeader, IdentifierIsFormattedFromItsBytesAndBadHeadersAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string id;  // empty: refused
  };
  // Sixteen bytes become 32 digits, two for each byte: 0x01 must give "01" and not "1", or the
  // result would lose digits and no longer equal kId.
  const std::string raw_id("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  // The edges are at 24 bytes: exactly the header is enough, whatever follows it is ignored, and
  // 23 bytes are refused. The magic is compared with its case and its last digit.
  const std::vector<Case> cases = {
      {"the identifier's bytes", header_of(raw_id) + "body", kId},
      {"exactly the header", header_of(raw_id), kId},
      // Bytes that spell a path are still only 16 bytes of an identifier.
      {"path-like bytes", header_of("../../etc/passwd"), "2ee39a8e2e59f43b772c29e5afeb7f7f"},
      {"23 bytes", header_of(raw_id).substr(0, 23), ""},
      {"empty", "", ""},
      {"another magic", "QXLOCAL2" + raw_id, ""},
      {"lower-case magic", "qxlocal1" + raw_id, ""},
  };
  for (const auto& c : cases) {
    auto id = backup_identifier(c.bytes);
    // Too short and wrong magic are refused with the same sentence, so the cases need only an
    // empty id to say that they fail.
    if (c.id.empty()) {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error(), "Unrecognised school backup.") << c.name;
    } else {
      ASSERT_TRUE(id) << c.name;
      EXPECT_EQ(*id, c.id) << c.name;
    }
  }
}

TEST(BackupHeader, AFileIsReadThroughItsFolderWithoutFollowingLinks) {
  // A random name keeps runs that share the temporary folder apart.
  const fs::path base = fs::temp_directory_path() / ("qx-header-" + random_guid_hex().value());
  fs::create_directories(base / "real");
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before it is read below.
  std::ofstream(base / "real" / "b.qxbackup", std::ios::binary)
      << header_of(std::string(16, '\xff')) << "sealed";
  std::ofstream(base / "real" / "short.qxbackup", std::ios::binary) << "QXLOCAL1";
  // One link stands for the file itself and the other for the folder above it. The second leads to
  // a real, valid backup, so only a check of the folders on the way can refuse it.
  fs::create_symlink(base / "real" / "b.qxbackup", base / "real" / "link.qxbackup");
  fs::create_directory_symlink(base / "real", base / "linked");
  // Sixteen bytes of 0xff print as 32 times "f", which also shows that bytes above 0x7f are not
  // sign-extended when they are formatted.
  EXPECT_EQ(read_backup_identifier(base / "real" / "b.qxbackup").value(), std::string(32, 'f'));
  EXPECT_EQ(read_backup_identifier(base / "real" / "short.qxbackup").error(),
            "Unrecognised school backup.");
  EXPECT_EQ(read_backup_identifier(base / "real" / "link.qxbackup").error(), kLinkedPath);
  EXPECT_EQ(read_backup_identifier(base / "linked" / "b.qxbackup").error(), kLinkedPath);
  // Only the failure is checked here, not its sentence.
  EXPECT_FALSE(read_backup_identifier(base / "real" / "missing.qxbackup"));
  fs::remove_all(base);
}

TEST(MaintenanceSpace, TwiceTheDatabaseAndTheReserveMustBeFree) {
  // The reserve is 64 MiB (64 * 1048576 = 67108864). A database of 1 GiB therefore needs
  // 2147483648 + 67108864 = 2214592512 bytes free, and one byte less is refused.
  constexpr std::int64_t kGiB = 1073741824, kReserve = 67108864;
  // kMax / 2 + 1 is 2^62, whose double 2^63 is one more than the type can hold. The size of -1
  // needs its own refusal: doubled and added to the reserve it would ask for only 67108862 bytes
  // and pass.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t free, size;
    bool enough;
  };
  const std::vector<Case> cases = {
      {2 * kGiB + kReserve, kGiB, true},
      {2 * kGiB + kReserve - 1, kGiB, false},
      {kReserve, 0, true},
      {kReserve - 1, 0, false},
      {kMax, kMax / 2 + 1, false},  // a double that does not fit
      {kMax, -1, false},
  };
  for (const auto& c : cases) {
    auto space = RequireMaintenanceSpace(c.free, c.size);
    EXPECT_EQ(space.ok(), c.enough) << c.free << " free for " << c.size;
    if (!space) {
      EXPECT_EQ(space.error(), "Insufficient disk space for verified maintenance.");
    }
  }
}

TEST(RecoveryInputText, IsBase64OfTheCompactObjectInItsOrder) {
  // The quotes must be escaped in the JSON, while the two-byte letters must come through as their
  // own bytes.
  const std::string phrase = "correct horse \"battery\" \xc3\xa9t\xc3\xa9";
  auto input = RecoveryInput("/home/ana/My backups/school.qxbackup", phrase);
  ASSERT_TRUE(input);
  auto decoded = base64_decode(input->view());
  ASSERT_TRUE(decoded);
  const std::string json(decoded->begin(), decoded->end());
  // The text is compared whole, so the order of the keys and the absence of spaces count as well
  // as the values. The last piece is an ordinary literal because a raw string would keep \xc3 as
  // four characters.
  EXPECT_EQ(json, R"({"file":"/home/ana/My backups/school.qxbackup","phrase":"correct horse )"
                  R"(\"battery\" )"
                  "\xc3\xa9t\xc3\xa9\"}");
  // A name that is not text cannot be handed over and is refused, not mangled.
  auto odd = RecoveryInput(std::string("/tmp/\xff\xfe.qxbackup"), "twelve chars!");
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this file name has no JSON text.
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), kUnnamedBackup);
}

// Gives each test an installation root of its own and a way to fill it. The tests with case tables
// also empty it between cases, so that no marker of one case decides the next.
class TrialMarkers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qx-markers-" + random_guid_hex().value());
    fs::create_directories(root_);
  }
  // Runs after a failed ASSERT too, so a test that stops early leaves no folder behind.
  void TearDown() override { fs::remove_all(root_); }
  // Makes the folders above the file, so a vault comes into being with its first file. The text is
  // written without a line end, which matters for markers: one that ends in a newline is refused.
  void put(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }

  fs::path root_;
};

TEST_F(TrialMarkers, OpeningFollowsTheTrialsState) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // "dir/" makes a folder
    std::string result;  // the identifier, "new", or the refusal
  };
  // A marker must be exactly the 32 lower-case digits; it is neither trimmed nor folded to lower
  // case. A school folder without a marker is refused too, instead of being given a new identifier
  // beside it.
  const std::vector<Case> cases = {
      {"none: a new identifier", {}, "new"},
      {"none with an empty Workspaces", {{"Workspaces/", ""}}, "new"},
      {"provisional", {{"Configuration/provisional-workspace", kId}}, kId},
      {"removed",
       {{"Configuration/provisional-workspace", kId}, {"Configuration/removed-trial", kId}},
       kTrialRemoved},
      {"retained without a marker",
       {{std::string("Workspaces/") + kId + "/", ""}},
       kRetainedSchool},
      {"marker with a line end",
       {{"Configuration/provisional-workspace", std::string(kId) + "\n"}},
       kInvalidWorkspaceId},
      {"upper-case marker",
       {{"Configuration/provisional-workspace", "0123456789ABCDEF0123456789ABCDEF"}},
       kInvalidWorkspaceId},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    // A path that ends in "/" makes an empty folder and its text is ignored; any other path
    // becomes a file.
    for (const auto& [path, text] : c.files)
      if (path.ends_with("/"))
        fs::create_directories(root_ / path);
      else
        put(path, text);
    const TrialPaths paths(root_);
    // Comes before the opening and must succeed in every case, also where the opening is then
    // refused.
    ASSERT_TRUE(PrepareTrialMarkers(paths)) << c.name;
    auto id = OpenTrialIdentifier(paths);
    // A new identifier cannot be known beforehand, so its form is checked, and that the same value
    // was stored as the provisional marker for the next opening.
    if (c.result == "new") {
      ASSERT_TRUE(id) << c.name;
      EXPECT_TRUE(is_workspace_id(*id)) << c.name;
      EXPECT_EQ(read(paths.provisional), *id) << c.name;
    } else if (is_workspace_id(c.result)) {
      ASSERT_TRUE(id) << c.name;
      EXPECT_EQ(*id, c.result) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error(), c.result) << c.name;
    }
  }
}

TEST_F(TrialMarkers, ARestoreGoesOnlyIntoNothingOrTheMatchingRemovedSchool) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool allowed;
  };
  // The backup's identifier is kId in each case. Besides an empty installation, only one state is
  // allowed: both markers name kId and no school folder is left under Workspaces.
  const std::vector<Case> cases = {
      {"empty installation", {}, true},
      {"empty Workspaces folder", {{"Workspaces/", ""}}, true},
      {"the removed school",
       {{"Configuration/provisional-workspace", kId}, {"Configuration/removed-trial", kId}},
       true},
      {"another removed school",
       {{"Configuration/provisional-workspace", kOther}, {"Configuration/removed-trial", kOther}},
       false},
      {"markers that disagree",
       {{"Configuration/provisional-workspace", kId}, {"Configuration/removed-trial", kOther}},
       false},
      {"a provisional trial that was never removed",
       {{"Configuration/provisional-workspace", kId}},
       false},
      {"a trial folder beside the removed school's markers",
       {{"Configuration/provisional-workspace", kId},
        {"Configuration/removed-trial", kId},
        {std::string("Workspaces/") + kId + "/", ""}},
       false},
      {"a retained school without markers",
       {{std::string("Workspaces/") + kOther + "/", ""}},
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, text] : c.files)
      if (path.ends_with("/"))
        fs::create_directories(root_ / path);
      else
        put(path, text);
    const std::string before = snapshot(root_);
    auto placed = CheckRestorePlacement(TrialPaths(root_), kId);
    EXPECT_EQ(placed.ok(), c.allowed) << c.name;
    // The error may only be read from a failure. A success that should have been refused is
    // already reported by the comparison above.
    if (!c.allowed && !placed) {
      EXPECT_EQ(placed.error(), kRestorePlacement) << c.name;
    }
    // Holds for the allowed cases too: the check only looks, and clearing the markers is left to
    // the restore.
    EXPECT_EQ(snapshot(root_), before) << c.name;
  }
}

TEST_F(TrialMarkers, CoordinatedMaintenanceRefusesWhatItCannotVerifyAndChangesNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string refusal;  // empty: nothing to do
  };
  const std::string vault = std::string("Workspaces/") + kId + "/";
  // The cases follow the order of the checks: the marker, then other schools, then the parts of
  // the marked one. The case with a second school has a complete first one, so that only the extra
  // folder can be the reason.
  const std::vector<Case> cases = {
      {"no Workspaces", {}, ""},
      {"empty Workspaces", {{"Workspaces/", ""}}, ""},
      {"no marker", {{vault + "identity.json", "{}"}}, kUnrecognisedSchool},
      {"marker not an identifier",
       {{"Configuration/provisional-workspace", "school"}, {vault + "identity.json", "{}"}},
       kUnrecognisedSchool},
      {"a second school",
       {{"Configuration/provisional-workspace", kId},
        {vault + "identity.json", "{}"},
        {vault + "cluster/PG_VERSION", "15"},
        {std::string("Workspaces/") + kOther + "/identity.json", "{}"}},
       kAdditionalSchools},
      {"no identity record",
       {{"Configuration/provisional-workspace", kId}, {vault + "cluster/PG_VERSION", "15"}},
       kIncompleteSchool},
      {"no cluster",
       {{"Configuration/provisional-workspace", kId}, {vault + "identity.json", "{}"}},
       kIncompleteSchool},
  };
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  HelperOutput output(null_fd);
  StopSignal stop;
  WorkspaceRun context;
  context.output = &output;
  context.stop = &stop;
  // Each case ends before the database work starts, so an empty catalog, no slots and a backend
  // folder that does not exist are enough.
  const Catalog candidate{};
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, text] : c.files)
      if (path.ends_with("/"))
        fs::create_directories(root_ / path);
      else
        put(path, text);
    const std::string before = snapshot(root_);
    auto verified = VerifyCandidate(root_, {}, "15", candidate, root_ / "backend-v1", context);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verified) << c.name;
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), c.refusal) << c.name;
    }
    EXPECT_EQ(snapshot(root_), before) << c.name;
  }
  ::close(null_fd);
}

// Folders that killed restores left under Recovery: what a restore makes there is abandoned
// and removed, anything else keeps its folder (and the Recovery folder) for manual recovery.
TEST_F(TrialMarkers, ARestoreFolderGoesOnlyWhenItHoldsWhatARestoreMakes) {
  // Serves as the guid in the names of temporary files, while kId names the restore folder itself.
  const std::string hex = kOther;
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the restore folder
    bool abandoned;
  };
  // Names at the top of the folder must match exactly, with a guid of the full 32 digits:
  // substr(1) leaves 31 and the folder is kept. Inside the cluster folder an unknown file such as
  // "x" is accepted, but a backup there keeps everything.
  const std::vector<Case> cases = {
      {"database being made",
       {"identity.json", "postgres.log", "cluster.initializing/PG_VERSION",
        "bootstrap-" + hex + ".tmp"},
       true},
      {"database made", {"identity.json", "cluster/PG_VERSION", "backend/settings.env"}, true},
      // Killed while its identity file was written: the temporary file stays beside it.
      {"identity written half-way", {"identity.json." + hex}, true},
      {"identity written half-way, then the database", {"identity.json." + hex, "cluster/x"}, true},
      {"a backup someone put there", {"identity.json", "cluster/school.qxbackup"}, false},
      {"a file a restore never makes", {"identity.json", "notes.txt"}, false},
      {"a temporary file of another name", {"identity.json.tmp"}, false},
      {"another file's temporary file", {"notes.json." + hex}, false},
      {"a temporary file with a short guid", {"identity.json." + hex.substr(1)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path recovery = root_ / "Recovery";
    fs::remove_all(recovery);
    for (const auto& f : c.files) put("Recovery/" + std::string(kId) + "/" + f, "x");
    auto found = FindAbandonedRestores(recovery);
    ASSERT_TRUE(found) << found.error();
    // There is one folder in each case, so it is either listed as abandoned or reported as kept,
    // and not both.
    EXPECT_EQ(found->abandoned.size(), c.abandoned ? 1u : 0u);
    EXPECT_EQ(found->kept, !c.abandoned);
    // Leaving a folder in place is no failure: the removal succeeds in all cases, and only what
    // remains on disk tells them apart.
    ASSERT_TRUE(RemoveAbandonedRestores(recovery));
    EXPECT_EQ(fs::exists(recovery), !c.abandoned);
  }
  // A folder that is not named as a restore's is never taken for one.
  fs::remove_all(root_ / "Recovery");
  // The file inside is one that a restore makes, so the folder's name alone decides.
  put("Recovery/not-a-restore/identity.json", "x");
  auto found = FindAbandonedRestores(root_ / "Recovery");
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->abandoned.empty());
  EXPECT_TRUE(found->kept);
}

TEST(PassphraseRules, ContinueNeedsTwelveTo256CharactersAndTheSameRepeat) {
  const std::string e_acute = "\xc3\xa9";
  // The string constructor repeats a single char, but this letter has two bytes.
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string phrase;
    bool confirm;
    std::string repeat;
    bool enabled;
  };
  // The upper limit counts characters as well: 256 two-byte letters are 512 bytes and pass. The
  // repeat matters only when confirm is set, must match in case, and does not lift the minimum for
  // "short".
  const std::vector<Case> cases = {
      {std::string(11, 'a'), false, "", false},
      {std::string(12, 'a'), false, "", true},
      {std::string(256, 'a'), false, "", true},
      {std::string(257, 'a'), false, "", false},
      // Characters, not bytes: 11 two-byte letters are 22 bytes and still too few.
      {times(e_acute, 11), false, "", false},
      {times(e_acute, 12), false, "", true},
      {times(e_acute, 256), false, "", true},
      {"Twelve chars", true, "Twelve chars", true},
      {"Twelve chars", true, "twelve chars", false},
      {"Twelve chars", true, "", false},
      {"short", true, "short", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::passphrase_acceptable(c.phrase, c.confirm, c.repeat), c.enabled)
        << c.phrase.size() << " bytes, repeat " << c.repeat;
}

}  // namespace
}  // namespace qx::helper
