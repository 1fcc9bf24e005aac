// The predecessor review over a planted installation, and the kit archive.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "common/random_id.h"
#include "helper/legacy/legacy_config.h"
#include "helper/legacy/legacy_inspect.h"
#include "helper/legacy/legacy_kit.h"
#include "helper/runtime_paths.h"
#include "testing/unprivileged_user.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The lower-case, hyphenated form expected from every accepted spelling of this GUID; the tests
// feed it in with braces, in capitals or without hyphens.
constexpr char kNode[] = "0f8e6a1c-1d2b-4c3d-9e8f-7a6b5c4d3e2f";

// A random name gives each fixture its own folder, so tests running side by side do not disturb
// each other.
fs::path fresh_folder() {
  fs::path folder = fs::temp_directory_path() / ("qx-legacy-" + random_guid_hex().value());
  fs::create_directories(folder);
  return folder;
}

// Opening the stream truncates, so planting the same file again replaces it whole. The damage
// cases count on this when they overwrite a key or the configuration written by full().
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A computer with a planted predecessor installation.
struct Planted {
  // Members are initialised in declaration order: machine is built from top, and data from
  // machine, so these three lines must stay in this order.
  fs::path top = fresh_folder();
  LegacyMachine machine = LegacyMachine::planted(top);
  fs::path data = machine.program_data / "Quillmar Bytes" / "ZOLT Zuvi";

  // Rights a case took away are given back first, so that a test that is not root can remove
  // what it planted.
  ~Planted() {
    // Each entry gets its rights back before the iterator moves on, so a folder without any rights
    // can be entered on the next step. Links are skipped because changing permissions would follow
    // them to their target.
    std::error_code ec, ignored;
    for (auto it = fs::recursive_directory_iterator(top, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_symlink(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(top, ignored);
  }

  // Maps a registry path to a file: each backslash part becomes a folder and the last part gets
  // ".json". SOFTWARE\Quillmar Bytes\ZOLT Zuvi ends up as HKEY_LOCAL_MACHINE/SOFTWARE/Quillmar
  // Bytes/ZOLT Zuvi.json. The suffix is appended as text, so dots in service names survive.
  void key(const std::string& path, const Json& values) {
    fs::path file = machine.registry_root / "HKEY_LOCAL_MACHINE";
    std::string rest = path;
    for (std::size_t cut; (cut = rest.find('\\')) != std::string::npos; rest = rest.substr(cut + 1))
      file /= rest.substr(0, cut);
    write(file / (rest + ".json"), values.dump());
  }
  void service(const std::string& name, const std::string& image) {
    key("SYSTEM\\CurrentControlSet\\Services\\" + name, {{"ImagePath", image}});
  }
  // Only the path a service is expected to name; nothing is created there, so a match in these
  // tests rests on the path text alone.
  std::string wrapper(const std::string& name) const { return (data / name).string(); }
  void env(const std::string& text) { write(data / "runtime/backend/.env", text); }

  // The whole installation, as the predecessor leaves it.
  void full() {
    // The value is planted in quotes, while the review is expected to list the bare path.
    key("SOFTWARE\\Quillmar Bytes\\ZOLT Zuvi", {{"InstallRoot", "\"" + data.string() + "\""}});
    key("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmar School",
        {{"DisplayVersion", "1.4.0"}, {"InstallLocation", "\"/opt/Quillmar School\""}});
    for (const char* name : kServiceNames) service(name, "\"" + wrapper(name) + "\"");
    // Mixes accepted and ignored forms: a braced GUID without hyphens, blanks around the equals
    // sign, a signed port with a leading zero that must come out as 5432, and a lower-case key
    // that must not count as DB_HOST. The password line must not show up in the review.
    env("# the school\nEDGE_SCHOOL_ID=42\nEDGE_NODE_ID={0F8E6A1C1D2B4C3D9E8F7A6B5C4D3E2F}\n"
        "DB_NAME = zolt_school\nDB_PASSWORD=secret\nDB_PORT=+05432\ndb_host=ignored\n");
    // Only a and b are to be counted: c lies in a subfolder and notes.txt has another extension,
    // which gives 2 archives.
    write(data / "backups/a.zoltbackup", "x");
    write(data / "backups/b.zoltbackup", "x");
    write(data / "backups/old/c.zoltbackup", "x");
    write(data / "backups/notes.txt", "x");
    // The media folder exists but no attachments folder is made, so one answer must be true and
    // the other false.
    fs::create_directories(data / "runtime/backend/media");
    // Leads to a second application entry, found from the program folder and not from the
    // registry.
    write(machine.program_files / "ZOLT Desktop" / "zolt-desktop", "");
  }
};

// A refused review is reported as a test failure together with its error sentence and comes back
// as a null value.
Json review_of(const Planted& planted) {
  auto review = Inspect(planted.machine);
  EXPECT_TRUE(review) << (review ? "" : review.error());
  return review ? protocol::to_json(*review) : Json();
}

// The review made by the unprivileged user (testing/unprivileged_user.h), for cases that take
// a right away: root would read it anyway.
Json unprivileged_review_of(const Planted& planted) {
  // The answer comes back as text: the review's JSON, or a "refused:" sentence. That sentence is
  // not valid JSON, so the parse below yields a discarded value and the expectation prints the
  // reason.
  auto answer = testing::run_as_unprivileged([&] {
    auto review = Inspect(planted.machine);
    return review ? protocol::to_json(*review).dump() : "refused: " + review.error();
  });
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return Json();
  Json review = Json::parse(*answer, nullptr, false);
  EXPECT_FALSE(review.is_discarded()) << *answer;
  return review;
}

// Comparing the dumped text also fixes the key order and the difference between empty and null:
// with no data location, archives is null rather than 0.
TEST(LegacyReview, NoTraceGivesAnEmptyReview) {
  Planted planted;
  EXPECT_EQ(review_of(planted).dump(),
            R"({"present":false,"versions":[],"applications":[],"roots":[],"config":{},)"
            R"("services":[],"matched":[],"archives":null,"media":null,"attachments":null,)"
            R"("issues":[]})");
}

TEST(LegacyReview, AFullInstallationIsReadInFull) {
  Planted planted;
  planted.full();
  const Json review = review_of(planted);
  EXPECT_EQ(review["present"], true);
  EXPECT_EQ(review["versions"], Json::array({"1.4.0"}));
  EXPECT_EQ(review["applications"],
            Json::array({"/opt/Quillmar School",
                         (planted.machine.program_files / "ZOLT Desktop").string()}));
  EXPECT_EQ(review["roots"], Json::array({planted.data.string()}));
  // Four of the six planted settings are expected, each in its normalised form; the password and
  // the lower-case key are left out.
  EXPECT_EQ(review["config"].dump(), Json({{"EDGE_SCHOOL_ID", "42"},
                                           {"EDGE_NODE_ID", kNode},
                                           {"DB_NAME", "zolt_school"},
                                           {"DB_PORT", "5432"}})
                                         .dump());
  EXPECT_EQ(review["services"],
            Json::array({"ZOLT.Zuvi.Backend", "ZOLT.Zuvi.Portal", "ZOLT.Zuvi.Sync"}));
  // Every planted service names its wrapper in the data folder, so the matched list equals the
  // full list.
  EXPECT_EQ(review["matched"], review["services"]);
  EXPECT_EQ(review["archives"], 2);
  EXPECT_EQ(review["media"], true);
  EXPECT_EQ(review["attachments"], false);
  EXPECT_EQ(review["issues"], Json::array());
}

// One row of the table below: damage changes a complete installation, check looks at the affected
// keys, and issues is the exact list of sentences expected. An empty list therefore demands that
// no issue is raised.
struct DamageCase {
  const char* name;
  std::function<void(Planted&)> damage;
  std::function<void(const Json&)> check;
  std::vector<std::string> issues;
  bool unprivileged = false;  // the planted tree is the user's and the user reviews it
};

class LegacyDamage : public ::testing::TestWithParam<DamageCase> {};

// The tree is handed over before the damage, so the rights a case removes are the last change made
// before the review. The issues are compared for every case, whatever its own check looks at.
TEST_P(LegacyDamage, GivesItsKeysAndSentences) {
  Planted planted;
  planted.full();
  if (GetParam().unprivileged) testing::give_tree(planted.top);
  GetParam().damage(planted);
  const Json review =
      GetParam().unprivileged ? unprivileged_review_of(planted) : review_of(planted);
  GetParam().check(review);
  EXPECT_EQ(review["issues"], Json(GetParam().issues));
}

const char* kAdmin = kIssueConfiguration;
// What a rejected configuration looks like: no settings at all, and null for the three folder
// results even though full() planted backups and media.
auto no_config = [](const Json& r) {
  EXPECT_EQ(r["config"], Json::object());
  EXPECT_EQ(r["archives"], nullptr);
  EXPECT_EQ(r["media"], nullptr);
  EXPECT_EQ(r["attachments"], nullptr);
};
// Builds a case whose configuration text must be rejected as a whole. The text is captured by
// value because the case runs long after this call has returned, and the name is left empty for
// named() to fill in.
auto config_fails = [](std::string env) {
  return DamageCase{"", [env](Planted& p) { p.env(env); }, no_config, {kAdmin}};
};
DamageCase named(const char* name, DamageCase c) {
  c.name = name;
  return c;
}

// Every row starts from full(). The oversized file is one byte over the limit and holds nothing
// but '#', so its size is what is tested. A repeated key fails even when both values agree. Ports
// 0 and 65536 sit just outside the accepted range, and a school number may not start with a zero
// although a port may.
INSTANTIATE_TEST_SUITE_P(
    Table, LegacyDamage,
    ::testing::Values(
        named("MissingConfiguration",
              {"",
               [](Planted& p) { fs::remove(p.data / "runtime/backend/.env"); },
               no_config,
               {kAdmin}}),
        named("OversizedConfiguration", config_fails(std::string(kMaxConfigBytes + 1, '#'))),
        named("RepeatedKey", config_fails("DB_NAME=a\nDB_NAME=a\n")),
        named("PortZero", config_fails("DB_PORT=0\n")),
        named("Port65536", config_fails("DB_PORT=65536\n")),
        named("SchoolWithLeadingZero", config_fails("EDGE_SCHOOL_ID=0123\n")),
        named("HostWithSpace", config_fails("DB_HOST=\"local host\"\n")),
        named("NodeNotAGuid", config_fails("EDGE_NODE_ID=zz\n")),
        named("QuotedHostAndBareNode",
              {"",
               [](Planted& p) {
                 // Single quotes are stripped like double ones, and 32 bare capital digits are
                 // accepted as a GUID.
                 p.env("DB_HOST='localhost'\nEDGE_NODE_ID=0F8E6A1C1D2B4C3D9E8F7A6B5C4D3E2F\n");
               },
               [](const Json& r) {
                 EXPECT_EQ(r["config"].dump(),
                           Json({{"DB_HOST", "localhost"}, {"EDGE_NODE_ID", kNode}}).dump());
               },
               {}}),
        named("Utf16Configuration", {"",
                                     [](Planted& p) {
                                       // FF FE marks little-endian UTF-16.
                                       std::string text = "\xFF\xFE";
                                       // Each character is followed by a zero byte, so 'E' becomes
                                       // 45 00. The braces make a string of these two characters;
                                       // with parentheses the first would be taken as a count. The
                                       // carriage return at the end must not become part of the
                                       // value.
                                       for (char c : std::string("EDGE_SCHOOL_ID=7\r\n"))
                                         text += std::string{c, '\0'};
                                       p.env(text);
                                     },
                                     [](const Json& r) {
                                       EXPECT_EQ(r["config"], Json({{"EDGE_SCHOOL_ID", "7"}}));
                                     },
                                     {}}),
        named("Utf32LittleEndianConfiguration",
              {"",
               [](Planted& p) {
                 // The little-endian UTF-32 mark begins with the same FF FE as the UTF-16 one, so
                 // the reader has to tell them apart by the two zero bytes that follow. The length
                 // is given explicitly because the literal contains zeros.
                 std::string text("\xFF\xFE\0\0", 4);
                 // Writes four bytes for each character, lowest first: 'E' becomes 45 00 00 00.
                 for (char32_t c : std::u32string(U"EDGE_SCHOOL_ID=7\r\nDB_HOST=h\n"))
                   text +=
                       std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8 & 0xFF),
                                   static_cast<char>(c >> 16 & 0xFF), static_cast<char>(c >> 24)};
                 p.env(text);
               },
               [](const Json& r) {
                 EXPECT_EQ(r["config"].dump(),
                           Json({{"EDGE_SCHOOL_ID", "7"}, {"DB_HOST", "h"}}).dump());
               },
               {}}),
        named("Utf32BigEndianConfiguration", {"",
                                              [](Planted& p) {
                                                // Here the highest byte comes first, so 'D' is 00 00
                                                // 00 44. The rejected files after this case hold 7
                                                // bytes behind the mark, which is not a multiple of
                                                // 4, then the value 0x110000, one past the last
                                                // Unicode code point, and then the surrogate 0xD800.
                                                std::string text("\0\0\xFE\xFF", 4);
                                                for (char32_t c : std::u32string(U"DB_PORT=5433\n"))
                                                  text +=
                                                      std::string{static_cast<char>(c >> 24),
                                                                  static_cast<char>(c >> 16 & 0xFF),
                                                                  static_cast<char>(c >> 8 & 0xFF),
                                                                  static_cast<char>(c & 0xFF)};
                                                p.env(text);
                                              },
                                              [](const Json& r) {
                                                EXPECT_EQ(r["config"], Json({{"DB_PORT", "5433"}}));
                                              },
                                              {}}),
        // A UTF-32 file that is not whole, or names no character, is not guessed at.
        named("Utf32WithAPartialUnit", config_fails(std::string("\xFF\xFE\0\0D\0\0\0B\0\0", 11))),
        named("Utf32BeyondUnicode", config_fails(std::string("\xFF\xFE\0\0D\0\0\0\0\0\x11\0", 12))),
        named("Utf32Surrogate", config_fails(std::string("\0\0\xFE\xFF\0\0\xD8\0", 8))),
        named("InstallRootWithTrailingSeparators",
              {"",
               [](Planted& p) {
                 // Both registry views name the same folder in different spellings, one ending in
                 // a slash and one in "//.". They must fold into a single root, or the review
                 // would report several locations and leave the configuration unread.
                 p.key("SOFTWARE\\Quillmar Bytes\\ZOLT Zuvi",
                       {{"InstallRoot", "\"" + p.data.string() + "/\""}});
                 p.key("SOFTWARE\\WOW6432Node\\Quillmar Bytes\\ZOLT Zuvi",
                       {{"InstallRoot", p.data.string() + "//."}});
               },
               [](const Json& r) {
                 // Compares the list with its own first element, which holds only when there is
                 // exactly one root, however it is spelled.
                 EXPECT_EQ(r["roots"], Json::array({r["roots"][0]}));
                 EXPECT_EQ(r["config"].value("EDGE_SCHOOL_ID", ""), "42");
                 EXPECT_EQ(r["matched"].size(), 3u);
               },
               {}}),
        named("NoBackupFolder", {"",
                                 [](Planted& p) { fs::remove_all(p.data / "backups"); },
                                 [](const Json& r) { EXPECT_EQ(r["archives"], 0); },
                                 {}}),
        named("UnreadableBackupFolder",
              {"",
               [](Planted& p) { fs::permissions(p.data / "backups", fs::perms::none); },
               [](const Json& r) {
                 EXPECT_NE(r["config"], Json::object());  // read before the backup folder
                 // Null, not 0: a missing backup folder counts as no archives, but one that cannot
                 // be read gives no count. The media result is lost with it, although that folder
                 // is still there.
                 EXPECT_EQ(r["archives"], nullptr);
                 EXPECT_EQ(r["media"], nullptr);
                 EXPECT_EQ(r["attachments"], nullptr);
               },
               {kAdmin},
               true}),
        named("ServiceWithArguments",
              {"",
               [](Planted& p) {
                 // The image must be the wrapper path and nothing more, so the added argument
                 // breaks the match.
                 p.service("ZOLT.Zuvi.Portal", p.wrapper("ZOLT.Zuvi.Portal") + " --run");
               },
               [](const Json& r) {
                 EXPECT_EQ(r["matched"], Json::array({"ZOLT.Zuvi.Backend", "ZOLT.Zuvi.Sync"}));
               },
               {kIssueServiceLocation}}),
        named("ServiceInAnotherFolder",
              {"",
               [](Planted& p) { p.service("ZOLT.Zuvi.Sync", "/usr/bin/ZOLT.Zuvi.Sync"); },
               [](const Json& r) { EXPECT_EQ(r["matched"].size(), 2u); },
               {kIssueServiceLocation}}),
        named("NetworkInstallRoot",
              {"",
               [](Planted& p) {
                 // A path starting with two slashes is a network location and is refused. The one
                 // root still expected is the default data folder, which full() planted.
                 p.key("SOFTWARE\\Quillmar Bytes\\ZOLT Zuvi", {{"InstallRoot", "//server/zuvi"}});
               },
               [](const Json& r) { EXPECT_EQ(r["roots"].size(), 1u); },
               {kIssueRegisteredLocation}}),
        named("EnvironmentReferenceInstallRoot", {"",
                                                  [](Planted& p) {
                                                    // The reference is not expanded; a registered
                                                    // location has to be a plain local path.
                                                    p.key("SOFTWARE\\Quillmar Bytes\\ZOLT Zuvi",
                                                          {{"InstallRoot", "%ProgramData%\\Zuvi"}});
                                                  },
                                                  [](const Json&) {},
                                                  {kIssueRegisteredLocation}}),
        named("SecondDataLocation", {"",
                                     [](Planted& p) {
                                       // The second location is known only from this registration,
                                       // as the case creates no such folder. That is enough to
                                       // leave the configuration and the archives unread, because
                                       // it is unclear which location counts.
                                       p.key("SOFTWARE\\WOW6432Node\\Quillmar Bytes\\ZOLT Zuvi",
                                             {{"InstallRoot", "/srv/zuvi"}});
                                     },
                                     [](const Json& r) {
                                       EXPECT_EQ(r["roots"].size(), 2u);
                                       EXPECT_EQ(r["config"], Json::object());
                                       EXPECT_EQ(r["archives"], nullptr);
                                     },
                                     {kIssueMultipleLocations}}),
        named("OtherVersions",
              {"",
               [](Planted& p) {
                 // Replaces the uninstall entry written by full(), so its InstallLocation
                 // disappears along with version 1.4.0. Neither 2.0.1 nor 1.4 may be listed, and
                 // the remaining application is the planted ZOLT Desktop folder.
                 p.key("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmar School",
                       {{"DisplayVersion", "2.0.1"}});
                 p.key(
                     "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZOLT "
                     "Desktop",
                     {{"DisplayVersion", "1.4"}});
               },
               [](const Json& r) {
                 EXPECT_EQ(r["versions"], Json::array());
                 EXPECT_EQ(r["applications"].size(), 1u);
               },
               {}}),
        named("UnreadableRegistration",
              {"",
               [](Planted& p) {
                 // Without any rights the file is closed to an ordinary user but not to root,
                 // which is why this case runs unprivileged.
                 fs::permissions(p.machine.registry_root /
                                     "HKEY_LOCAL_MACHINE/SOFTWARE/Quillmar Bytes/ZOLT Zuvi.json",
                                 fs::perms::none);
               },
               [](const Json& r) {
                 // The rest of that view is skipped, so its uninstall entry is not read.
                 EXPECT_EQ(r["versions"], Json::array());
                 // The ZOLT Desktop folder is found on disk, so it remains when the registry entry
                 // is skipped.
                 EXPECT_EQ(r["applications"].size(), 1u);
                 EXPECT_EQ(r["roots"].size(), 1u);  // the default data location still counts
                 EXPECT_NE(r["config"], Json::object());
               },
               {kIssueRegistrationAccess},
               true})),
    [](const auto& info) { return std::string(info.param.name); });

// A service entry alone makes the product present. Its image carries the right file name, but with
// no data location there is nothing to match it against, so it is reported as unconfirmed.
TEST(LegacyReview, ServicesWithoutADataLocationMatchNothing) {
  Planted planted;
  planted.service("ZOLT.Zuvi.Backend", "/somewhere/ZOLT.Zuvi.Backend");
  const Json review = review_of(planted);
  EXPECT_EQ(review["present"], true);
  EXPECT_EQ(review["services"], Json::array({"ZOLT.Zuvi.Backend"}));
  EXPECT_EQ(review["matched"], Json::array());
  EXPECT_EQ(review["issues"], Json::array({kIssueServiceLocation}));
}

// The empty string stands for the data folder itself; the other two are folders inside it.
TEST(LegacyReview, ALinkedLocationEndsTheReview) {
  for (const char* linked : {"", "runtime/backend/media", "backups"}) {
    Planted planted;
    planted.full();
    const fs::path target = planted.top / "elsewhere";
    fs::create_directories(target);
    // Joining an empty name would add a trailing slash to the path, so the data folder is used as
    // it is.
    const fs::path at = std::string(linked).empty() ? planted.data : planted.data / linked;
    // The folder is moved and then linked back, so its content can still be reached through the
    // link. The refusal can only come from the link, not from missing data.
    fs::rename(at, target / "moved");
    fs::create_directory_symlink(target / "moved", at);
    auto review = Inspect(planted.machine);
    ASSERT_FALSE(review) << linked;
    EXPECT_EQ(review.error(), kLinkedPath);
  }
}

TEST(LegacyConfigRules, ServiceImagesAndPaths) {
  // Surrounding blanks and quotes are ignored.
  EXPECT_TRUE(MatchesWrapper(" \"/d/ZOLT.Zuvi.Sync\" ", "/d", "ZOLT.Zuvi.Sync"));
  // A path in the right place is not enough: the name must also be one of the known services. The
  // next two lines require the file directly inside the data folder, and an absolute path.
  EXPECT_FALSE(MatchesWrapper("/d/ZOLT.Zuvi.Other", "/d", "ZOLT.Zuvi.Other"));
  EXPECT_FALSE(MatchesWrapper("/d/sub/ZOLT.Zuvi.Sync", "/d", "ZOLT.Zuvi.Sync"));
  EXPECT_FALSE(MatchesWrapper("d/ZOLT.Zuvi.Sync", "d", "ZOLT.Zuvi.Sync"));
  EXPECT_TRUE(LocalPath("/var/lib/x"));
  for (const char* other : {"", "relative", "//server/share", "\\\\server\\share", "%ProgramData%"})
    EXPECT_FALSE(LocalPath(other)) << other;
  // Hyphens and brackets are optional and capitals are accepted; all four spellings give the same
  // result.
  for (const char* form :
       {"0f8e6a1c-1d2b-4c3d-9e8f-7a6b5c4d3e2f", "(0F8E6A1C-1D2B-4C3D-9E8F-7A6B5C4D3E2F)",
        "0f8e6a1c1d2b4c3d9e8f7a6b5c4d3e2f", "{0f8e6a1c1d2b4c3d9e8f7a6b5c4d3e2f}"})
    EXPECT_EQ(parse_guid(form), kNode) << form;
  // One hyphen is missing from the first, the closing brace from the second, and the third ends in
  // g, which is not a hexadecimal digit.
  for (const char* bad : {"0f8e6a1c-1d2b4c3d-9e8f-7a6b5c4d3e2f",
                          "{0f8e6a1c1d2b4c3d9e8f7a6b5c4d3e2f", "0f8e6a1c1d2b4c3d9e8f7a6b5c4d3e2g"})
    EXPECT_FALSE(parse_guid(bad)) << bad;
}

// ---- The kit

std::vector<std::pair<std::string, std::string>> zip_entries(const std::string& bytes) {
  // Reads an archive back as pairs of name and content, in archive order. One that cannot be
  // opened gives an empty list, which then fails the comparison in the calling test.
  zip_error_t error;
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // ZIP_CHECKCONS asks libzip for stricter consistency checks, so a damaged directory is refused
  // here instead of being tolerated.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  std::vector<std::pair<std::string, std::string>> entries;
  if (!archive) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    EXPECT_EQ(zip_fread(file, content.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(file);
    entries.emplace_back(st.name, content);
  }
  zip_close(archive);
  return entries;
}

// The names are listed again, apart from kit_files(), so a file that is dropped, renamed or
// reordered there makes the comparison fail.
std::vector<std::pair<std::string, std::string>> shipped_sources() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : {"review.py", "preflight.ps1", "backup-crypto.py", "GUIDE.md"})
    files.emplace_back(name, read(fs::path(QX_SOURCE_DIR) / "helper/legacy/kit" / name));
  return files;
}

TEST(LegacyKit, TheArchiveHoldsTheShippedSources) {
  auto archive = ExportKit();
  ASSERT_TRUE(archive);
  EXPECT_EQ(zip_entries(*archive), shipped_sources());
}

struct KitFolder {
  fs::path folder = fresh_folder();
  ~KitFolder() { fs::remove_all(folder); }
  // Sorted because directory order is unspecified. A leftover staging file would appear in this
  // list, which is how the tests below notice one.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Replaces the dialog with a fixed answer; nullopt plays the cancelled dialog. The request is
// copied out through seen, which must outlive the returned function.
SaveDialog choosing(std::optional<std::string> path, platform::SaveDialogRequest* seen = nullptr) {
  return [path,
          seen](const platform::SaveDialogRequest& request) -> Result<std::optional<std::string>> {
    if (seen) *seen = request;
    return path;
  };
}

TEST(LegacyKit, SavesTheKitUnderTheChosenName) {
  KitFolder kit;
  platform::SaveDialogRequest seen;
  const fs::path target = kit.folder / "review-tools.zip";
  auto saved = SaveKit(choosing(target.string(), &seen));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(*saved);
  // The texts are written out instead of using the constants, so a changed constant is noticed
  // here.
  EXPECT_EQ(seen.title, "Save administrator migration review tools");
  EXPECT_EQ(seen.proposed_name, "QuillmarSchool-migration-review.zip");
  EXPECT_EQ(seen.filter_label, "Migration review tools (*.zip)");
  EXPECT_EQ(seen.filter_pattern, "*.zip");
  // Exactly one name also proves that the staging file is gone after a successful save.
  EXPECT_EQ(kit.names(), std::vector<std::string>{"review-tools.zip"});
  EXPECT_EQ(zip_entries(read(target)), shipped_sources());
}

TEST(LegacyKit, CancellingWritesNothing) {
  KitFolder kit;
  auto saved = SaveKit(choosing(std::nullopt));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
  EXPECT_TRUE(kit.names().empty());
}

TEST(LegacyKit, AnExistingFileIsNeverReplaced) {
  KitFolder kit;
  const fs::path target = kit.folder / "taken.zip";
  write(target, "mine");
  auto saved = SaveKit(choosing(target.string()));
  ASSERT_FALSE(saved);
  // The refusal comes at the final rename, when the staging file already exists; the checks below
  // show that it was removed and the old content kept.
  EXPECT_EQ(saved.error(), kKitNameTaken);
  EXPECT_EQ(read(target), "mine");
  EXPECT_EQ(kit.names(), std::vector<std::string>{"taken.zip"});
}

TEST(LegacyKit, LinkedOrNonLocalPlacesAreRefused) {
  KitFolder kit;
  // The link leads to an ordinary writable folder, so only the link itself can be the reason for
  // the refusal.
  fs::create_directory(kit.folder / "real");
  fs::create_directory_symlink(kit.folder / "real", kit.folder / "link");
  auto linked = SaveKit(choosing((kit.folder / "link/kit.zip").string()));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), kLinkedPath);
  auto relative = SaveKit(choosing("kit.zip"));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), kNotLocalDrive);
  // Nothing may have been written through the link before it was refused.
  EXPECT_TRUE(fs::is_empty(kit.folder / "real"));
}

TEST(LegacyKit, AFolderThatCannotBeWrittenLeavesNoStagingFile) {
  KitFolder kit;
  testing::give_tree(kit.folder);
  // The folder can be entered and listed but takes no new entry, so creating the staging file is
  // the step that fails.
  fs::permissions(kit.folder, fs::perms::owner_read | fs::perms::owner_exec);
  // Saved by the unprivileged user: root writes anyway.
  auto saved = testing::run_as_unprivileged([&] {
    // The outcome is turned into text because the unprivileged run hands back a string.
    auto result = SaveKit(choosing((kit.folder / "kit.zip").string()));
    return result ? std::string(*result ? "saved" : "cancelled") : result.error();
  });
  // The rights return before the first assertion that can leave the test, so the folder can be
  // listed and removed in any case.
  fs::permissions(kit.folder, fs::perms::owner_all);
  ASSERT_TRUE(saved) << saved.error();
  // The system's own message for the failed open, with the full stop added by errno_error.
  EXPECT_EQ(*saved, std::string(std::strerror(EACCES)) + ".");
  EXPECT_TRUE(kit.names().empty());
}

}  // namespace
}  // namespace qx::helper
