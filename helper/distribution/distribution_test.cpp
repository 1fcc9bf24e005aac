/*
 * Tests the feed layer from plain string rules up to signed bytes. The first tests compare
 * versions, paths, feed addresses and pins against tables of cases, while the last two cover
 * rollback floors and date parsing. The signed-catalog tests in between share one feed folder
 * built for the whole suite: a test edits a copy of the first catalog, publishes it with chosen
 * signers, and reads it back through FetchReceipt and ReadCatalog. TearDown then publishes the
 * first catalog again, so tests do not depend on their order. Expected errors are mainly compared
 * with exact constants, so a refusal by the wrong rule also fails.
 */
#include "helper/distribution/distribution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/random_id.h"
#include "config/build_settings.h"
#include "helper/distribution/signature.h"
#include "helper/distribution/versions.h"
#include "testing/test_feed.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// ---- Versions

TEST(Versions, CompareNumberByNumberAndPreReleases) {
  struct Case {
    const char* offered;
    const char* installed;
    bool newer;
  };
  // With equal core numbers, a release beats its pre-release, and two pre-releases are ordered by
  // their trailing number: alpha.9 beats beta.2 because 9 > 2. Parts compare as numbers, so 2.0.10
  // is above 2.0.9. A missing third number ranks below an explicit zero, and an offered version
  // that cannot be parsed is not newer.
  const Case cases[] = {
      {"2.1.0", "2.1.0-beta.4", true},
      {"2.1.0-beta.4", "2.1.0", false},
      {"2.1.0-beta.3", "2.1.0-beta.2", true},
      {"2.1.0-beta.2", "2.1.0-beta.3", false},
      {"2.1.0-alpha.9", "2.1.0-beta.2", true},  // the label itself is not compared
      {"2.1.0", "2.1.0", false},
      {"2.0.0", "2.0", true},
      {"2.0.10", "2.0.9", true},
      {"1.9.9", "2.0.0", false},
      {"x", "2.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Newer(c.offered, c.installed), c.newer) << c.offered << " vs " << c.installed;
  // A pre-release is placed by its core numbers, so 2.0.0-alpha.12 already meets a lower bound of
  // 2.0.0.
  EXPECT_TRUE(VersionInRange("2.0.0-alpha.12", "2.0.0", "3.0.0"));
  // The upper bound is exclusive.
  EXPECT_FALSE(VersionInRange("3.0.0", "2.0.0", "3.0.0"));
  // An empty bound on either side refuses the version; it does not mean an open range.
  EXPECT_FALSE(VersionInRange("2.5.0", "2.0.0", ""));
  EXPECT_FALSE(VersionInRange("2.5.0", "", "3.0.0"));
  EXPECT_FALSE(CoreVersion("2").ok());
  EXPECT_FALSE(CoreVersion("1.2.3.4.5").ok());
  EXPECT_FALSE(CoreVersion("1..2").ok());
}

// ---- Path and file-name rules

TEST(ComponentFiles, PathRuleAndFileNameRules) {
  struct Case {
    const char* component;
    const char* path;
    bool relative;
    bool allowed;
  };
  // Relative judges the shape of a path alone, and Allowed then applies the rules of the
  // component. Windows device names such as con and COM1 fail the shape rule even with an
  // extension. Letter case matters in some places and not in others: ASSETS/APP.JS and Bin/PSQL
  // pass, Desktop-trial.html and Share/x.txt do not. A library may carry a numeric suffix, as in
  // libpq.so.5.15, but not .so.x.
  const Case cases[] = {
      {"portal", "assets/app.js", true, true},
      {"portal", "assets/app.exe", true, false},
      {"portal", "assets/sub/app.js", true, false},
      {"portal", "desktop-trial.html", true, true},
      {"portal", "Desktop-trial.html", true, false},
      {"portal", "ASSETS/APP.JS", true, true},
      {"portal", "a/../b.js", false, false},
      {"portal", "a//b.js", false, false},
      {"portal", "assets/app.js ", false, false},
      {"portal", "/etc/passwd", false, false},
      {"postgres", "lib/con.so", false, false},
      {"postgres", "lib/COM1.so", false, false},
      {"postgres", "lib/plpgsql.so", true, true},
      {"postgres", "lib/libpq.so.5.15", true, true},
      {"postgres", "lib/plpgsql.so.x", true, false},
      {"postgres", "lib/plpgsql.dll", true, false},
      {"postgres", "lib/sub/plpgsql.so", true, false},
      {"postgres", "share/tool.exe", true, false},
      {"postgres", "share/module.so", true, false},
      {"postgres", "share/timezonesets/Default", true, true},
      {"postgres", "Share/x.txt", true, false},
      {"postgres", "Bin/PSQL", true, true},
      {"postgres", "bin/psql.exe", true, false},
      {"postgres", "bin/pg_upgrade", true, false},
      {"postgres", "licenses/postgres.txt", true, true},
      {"backend", "DidadEradavu", true, true},
      {"backend", "DidadEradavu.exe", true, false},
      {"backend", "_internal/x", true, true},
      {"backend", "_Internal/x", true, false},
      {"other", "DidadEradavu", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Relative(c.path), c.relative) << c.path;
    // Allowed is asked only about paths that passed Relative, so the last column is not checked in
    // rows where relative is false.
    if (c.relative) {
      EXPECT_EQ(Allowed(c.component, c.path), c.allowed) << c.component << " " << c.path;
    }
  }
  // The longest accepted path is 240 characters; one more is refused.
  EXPECT_TRUE(Relative(std::string(240, 'a')));
  EXPECT_FALSE(Relative(std::string(241, 'a')));
}

// ---- Feed rules

TEST(FeedRules, SourcesAndPins) {
  const std::string pin(64, 'a');
  // Taken from the build settings, so the cases follow whatever host the build uses.
  const std::string host = default_distribution_settings().download_host;
  ASSERT_FALSE(host.empty());
  struct Case {
    std::string source;
    const char* channel;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://" + host + "/desktop-v2/stable/linux-x64", "stable", ""},
      {"https://" + host + "/desktop-v2/beta/linux-x64", "beta", ""},
      {"https://" + host + "/desktop-v2/stable/linux-x64/", "stable", kUnrecognisedFeed},
      {"https://" + host + ":8443/desktop-v2/stable/linux-x64", "stable", kUnrecognisedFeed},
      {"https://" + host + "/desktop-v2/beta/linux-x64", "stable", kUnrecognisedFeed},
      {"https://" + host + "/desktop-v2/stable/windows-x64", "stable", kUnrecognisedFeed},
      {"http://" + host + "/desktop-v2/stable/linux-x64", "stable", kUnrecognisedFeed},
      {"https://elsewhere.example/desktop-v2/stable/linux-x64", "stable", kUnrecognisedFeed},
      {"http://127.0.0.1:8080/any/path", "development", ""},
      {"http://127.0.0.1:8080/any/path", "stable", kUnrecognisedFeed},
      {"https://127.0.0.1:8080/", "development", kUnrecognisedFeed},
      {"http://localhost:8080/", "development", kUnrecognisedFeed},
      {"/opt/bundle//", "stable", ""},
  };
  auto stop = std::make_shared<StopSignal>();
  for (const auto& c : cases) {
    auto d = Distribution::create("/tmp/root", c.source, c.channel, pin, stop);
    if (*c.error) {
      ASSERT_FALSE(d.ok()) << c.source;
      EXPECT_EQ(d.error(), c.error) << c.source;
    } else {
      ASSERT_TRUE(d.ok()) << c.source << ": " << d.error();
    }
  }
  // Trailing slashes are removed from a local source, so later path building starts from one form
  // of the folder.
  auto bundle = Distribution::create("/tmp/root", "/opt/bundle//", "stable", pin, stop);
  EXPECT_TRUE(bundle->local());
  EXPECT_EQ(bundle->source(), "/opt/bundle");
  // A pin needs 64 hexadecimal digits: the cases are none, one too few, and the right length with
  // a g at the end. All give the same sentence as a missing key.
  for (const std::string& bad_pin :
       {std::string(), std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    auto d = Distribution::create("/tmp/root", "/opt/bundle", "stable", bad_pin, stop);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), kNoSigningKey);
  }
  EXPECT_FALSE(Distribution::create("/tmp/root", "not a url", "stable", pin, stop).ok());
}

// ---- Signed catalogs from a real test feed

class SignedCatalog : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since building and signing a feed need not be
  // repeated. The random folder name keeps parallel runs apart.
  static void SetUpTestSuite() {
    base_ = new fs::path(fs::temp_directory_path() / ("qx-catalog-" + random_guid_hex().value()));
    feed_ = new testing::TestFeedFolder(testing::build_test_feed(*base_ / "feed"));
  }
  // The folder is removed first because its path is read through base_, which is freed last.
  static void TearDownTestSuite() {
    fs::remove_all(*base_);
    delete feed_;
    delete base_;
  }
  // Runs after each test, including one that left early through a failed ASSERT, and so undoes
  // edited manifests, other signers and bytes appended to the feed files.
  void TearDown() override { feed_->publish(original(), {"signer"}); }

  // The copy is made at the first call and kept, so later changes to feed_->catalog do not reach
  // it. Callers evaluate it before they publish, which makes the first copy the unedited one.
  static Json original() {
    static Json first = feed_->catalog;
    return first;
  }
  Distribution make(const std::string& pin = testing::feed_signer_pin(),
                    const std::string& channel = "development") {
    // The source is a folder path, so these tests take the local branch and need no network. The
    // root lies beside the feed under base_ and is removed with it.
    return Distribution::create(*base_ / "root", feed_->dir.string(), channel, pin, stop_).value();
  }
  // Publishes the edited catalog and reads it fresh from the feed.
  Result<Catalog> fetch(const std::function<void(Json&)>& edit,
                        const std::vector<std::string>& signers = {"signer"}) {
    // Edits start from a fresh copy, so they do not add up across calls.
    Json next = original();
    edit(next);
    // Publishing after the edit signs the edited bytes. The signature is therefore good, and a
    // refusal comes from the catalog rule under test.
    feed_->publish(next, signers);
    auto d = make();
    auto receipt = d.FetchReceipt();
    if (!receipt) return std::move(receipt).take_error();
    // Passing false reads the receipt as a new offer, for which expiry and the signer's validity
    // dates count.
    return d.ReadCatalog(*receipt, false);
  }
  // Returns a reference into the given catalog, so assigning through it edits that catalog in
  // place. An unknown name throws, which keeps a misspelt case from passing without having edited
  // anything.
  static Json& component(Json& catalog, const std::string& name) {
    for (auto& c : catalog["components"])
      if (c["name"] == name) return c;
    throw std::runtime_error(name);
  }

  // Static because googletest creates a new fixture object for each test, while the folder and the
  // feed must outlive them all.
  static fs::path* base_;
  static testing::TestFeedFolder* feed_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
};
fs::path* SignedCatalog::base_ = nullptr;
testing::TestFeedFolder* SignedCatalog::feed_ = nullptr;

TEST_F(SignedCatalog, TheBuiltFeedVerifiesAndALowerCasePinMatches) {
  auto catalog = fetch([](Json&) {});
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  EXPECT_EQ(catalog->components->size(), 3u);
  std::string lower = testing::feed_signer_pin();
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto d = make(lower);
  // The feed still holds what fetch published above; only the pin differs, so this shows that pins
  // match without regard to letter case.
  auto again = d.ReadCatalog(*d.FetchReceipt(), false);
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(SignedCatalog, EveryCatalogRuleRefusesWithItsSentence) {
  const std::string too_long_notes(8193, 'n');
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string error;
  };
  // Each case makes one edit to a good catalog and names the sentence expected for it. The
  // sentence also fixes the order of the rules, since an edit can break more than one of them.
  const std::vector<Case> cases = {
      {"format 4", [](Json& c) { c["format"] = 4; }, kInvalidCatalog},
      {"other channel", [](Json& c) { c["channel"] = "stable"; }, kInvalidCatalog},
      {"windows target", [](Json& c) { c["target"] = "windows-x64"; }, kInvalidCatalog},
      {"schema 2", [](Json& c) { c["schema"] = 2; }, kInvalidCatalog},
      {"signature kind", [](Json& c) { c["signature"] = "cms-sha1"; }, kInvalidCatalog},
      {"minDesktop above 2.0.0", [](Json& c) { c["minDesktop"] = "2.0.1"; }, kInvalidCatalog},
      {"expired", [](Json& c) { c["expires"] = "2020-01-01T00:00:00Z"; }, kInvalidCatalog},
      {"no components", [](Json& c) { c.erase("components"); }, kInvalidCatalog},
      {"format 3 without compatibility", [](Json& c) { c.erase("compatibility"); }, kIncompatible},
      {"foreign PostgreSQL major",
       [](Json& c) { c["compatibility"]["postgresMajor"] = qx::build::kPostgresMajor + 3; },
       kIncompatible},
      {"empty upper desktop bound", [](Json& c) { c["compatibility"]["maxDesktopExclusive"] = ""; },
       kIncompatible},
      {"portal API differs", [](Json& c) { c["compatibility"]["portalApi"] = 2; }, kIncompatible},
      {"postgres version of another major",
       [](Json& c) { component(c, "postgres")["version"] = "17.4.0"; }, kIncompatible},
      {"notes too long", [&](Json& c) { c["notes"] = too_long_notes; }, kNotesTooLong},
      {"desktop release of another channel",
       [](Json& c) {
         c["application"] = {
             {"version", "2.1.0-beta.1"}, {"bytes", 10}, {"sha256", std::string(64, 'A')}};
       },
       kInvalidDesktopPackage},
      {"postgres twice",
       [](Json& c) {
         // Overwriting portal with a copy of postgres keeps three components, so the count stays
         // right while one name is doubled and another is gone.
         for (auto& p : c["components"])
           if (p["name"] == "portal") p = component(c, "postgres");
       },
       kIncompatible},
      {"lower-case url digest",
       [](Json& c) {
         auto& p = component(c, "portal");
         std::string url = p["url"];
         // Lowers the whole address, and with it the digest it contains.
         for (char& ch : url) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         p["url"] = url;
       },
       kInvalidComponent},
      {"sequence 0", [](Json& c) { component(c, "portal")["sequence"] = 0; }, kInvalidComponent},
      {"archive too large", [](Json& c) { component(c, "portal")["bytes"] = 4294967297LL; },
       kInvalidComponent},
      {"wrong dependency",
       [](Json& c) { component(c, "portal")["dependencies"] = Json::array({"postgres"}); },
       kInvalidComponent},
      {"no files", [](Json& c) { component(c, "portal")["files"] = Json::array(); },
       kInvalidComponent},
      {"two-part version", [](Json& c) { component(c, "portal")["version"] = "2.1"; },
       kInvalidComponent},
      {"dot-dot path",
       [](Json& c) { component(c, "portal")["files"][0]["path"] = "assets/../x.js"; }, kUnsafePath},
      {"same path in another case",
       [](Json& c) {
         auto& files = component(c, "portal")["files"];
         // Copied before push_back, which may move the array's elements. Size and digest stay
         // equal, so the two entries differ only in the letter case of their paths and collide
         // once case is ignored.
         Json twin = files[0];
         std::string path = twin["path"];
         for (char& ch : path) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         twin["path"] = path;
         files.push_back(twin);
       },
       kUnexpectedFile},
      {"lower-case entry digest",
       [](Json& c) { component(c, "portal")["files"][0]["sha256"] = std::string(64, 'a'); },
       kUnexpectedFile},
      {"entry too large",
       [](Json& c) { component(c, "portal")["files"][0]["bytes"] = 2147483649LL; },
       kUnexpectedFile},
      {"executable in share",
       [](Json& c) { component(c, "postgres")["files"][0]["path"] = "share/tool.exe"; },
       kUnexpectedFile},
  };
  for (const auto& c : cases) {
    auto catalog = fetch(c.edit);
    ASSERT_FALSE(catalog.ok()) << c.what;
    EXPECT_EQ(catalog.error(), c.error) << c.what;
  }
  // "postgres twice" is refused by the contract before the set rule: one postgres of the
  // major is required. Without the contract (format 2), the set rule decides.
  auto set = fetch([](Json& c) {
    // The compatibility block is still present here; the lower format alone keeps it from being
    // applied.
    c["format"] = 2;
    for (auto& p : c["components"])
      if (p["name"] == "portal") p = component(c, "postgres");
  });
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), kIncompleteSet);
  // Two things that format 3 refuses, a missing compatibility block and overlong notes, are both
  // accepted in format 2.
  auto format2 = fetch([](Json& c) {
    c["format"] = 2;
    c.erase("compatibility");
    c["notes"] = std::string(9000, 'n');
  });
  EXPECT_TRUE(format2.ok()) << format2.error();
}

TEST_F(SignedCatalog, SignatureAttacksAreRefused) {
  // Two signer entries, even both the trusted certificate.
  auto twice = fetch([](Json&) {}, {"signer", "signer"});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), kSignerCount);
  auto two = fetch([](Json&) {}, {"signer", "other"});
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), kSignerCount);
  // Another signer than the pinned one.
  auto other = fetch([](Json&) {}, {"other"});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), kUntrustedSignature);
  // The trusted certificate in the bag does not make another signer's signature trusted:
  // the certificate is the one the signer entry names.
  auto bagged = fetch([](Json&) {}, {"+signer", "other"});
  ASSERT_FALSE(bagged.ok());
  EXPECT_EQ(bagged.error(), kUntrustedSignature);

  // A signature over other bytes: the manifest changes after signing.
  feed_->publish(original(), {"signer"});
  {
    // A trailing space leaves the JSON meaning unchanged, so this shows that the signature covers
    // the exact bytes. The inner block closes the stream, which puts the space on disk before the
    // feed is read.
    std::ofstream out(feed_->dir / "manifest.json", std::ios::app);
    out << " ";
  }
  auto d = make();
  auto changed = d.ReadCatalog(*d.FetchReceipt(), false);
  ASSERT_FALSE(changed.ok());
  // The signer is the pinned one, so the error must speak of failed verification and not of an
  // untrusted signer.
  EXPECT_NE(changed.error(), kUntrustedSignature);
  EXPECT_NE(changed.error().find("did not verify"), std::string::npos) << changed.error();
}

TEST_F(SignedCatalog, ASignerOutsideItsValidityServesOnlyInstalledReceipts) {
  for (const char* name : {"expired", "future"}) {
    feed_->publish(original(), {name});
    // The pin is that of the signer in use, which leaves its validity dates as the only reason to
    // refuse.
    auto d = make(testing::feed_signer_pin(name));
    const std::string receipt = d.FetchReceipt().value();
    auto fresh = d.ReadCatalog(receipt, false);
    ASSERT_FALSE(fresh.ok()) << name;
    EXPECT_EQ(fresh.error(), kUntrustedSignature);
    // The same receipt is accepted once it counts as installed, so a runtime already in place
    // keeps working after its signer expires.
    EXPECT_TRUE(d.ReadCatalog(receipt, true).ok()) << name;
  }
  // An expired catalog also keeps serving an installed runtime.
  Json expired = original();
  // The offset form is used on purpose: this is 10:00 UTC on that day, well in the past.
  expired["expires"] = "2021-06-01T12:00:00+02:00";
  feed_->publish(expired, {"signer"});
  auto d = make();
  const std::string receipt = d.FetchReceipt().value();
  EXPECT_EQ(d.ReadCatalog(receipt, false).error(), kInvalidCatalog);
  EXPECT_TRUE(d.ReadCatalog(receipt, true).ok());
}

TEST_F(SignedCatalog, OversizedFilesAndBadReceiptsAreRefused) {
  {
    std::ofstream out(feed_->dir / "manifest.json", std::ios::binary | std::ios::trunc);
    // One byte over the limit. The size is refused while fetching, before the signature or the
    // JSON is looked at.
    out << std::string(kManifestLimit + 1, ' ');
  }
  auto d = make();
  EXPECT_EQ(d.FetchReceipt().error(), kManifestTooLarge);
  feed_->publish(original(), {"signer"});
  {
    std::ofstream out(feed_->dir / "manifest.p7s", std::ios::binary | std::ios::app);
    // Added to the existing signature, this many bytes must exceed the limit. Both files share one
    // sentence for being too large.
    out << std::string(kSignatureLimit, '\0');
  }
  EXPECT_EQ(d.FetchReceipt().error(), kManifestTooLarge);

  // A receipt is an array of exactly two strings, so three entries or a null are refused even for
  // an installed runtime.
  EXPECT_EQ(d.ReadCatalog("[\"\",\"\",\"\"]", true).error(), kInvalidReceipt);
  EXPECT_EQ(d.ReadCatalog("null", true).error(), kInvalidReceipt);
  const fs::path big = *base_ / "big.json";
  fs::create_directories(*base_);
  {
    std::ofstream out(big, std::ios::binary | std::ios::trunc);
    out << std::string(kReceiptLimit + 1, ' ');
  }
  // An oversized receipt file gives the receipt's own sentence, not the manifest's.
  EXPECT_EQ(d.ReadReceipt(big).error(), kInvalidReceipt);
}

TEST_F(SignedCatalog, DevelopmentSignersAreTrustedOnlyForInstalledDevelopmentReceipts) {
  auto d = make();
  EXPECT_TRUE(d.TrustedSigner(testing::feed_signer_pin(), false));
  // Counting as installed does not make a signer other than the pinned one trusted.
  EXPECT_FALSE(d.TrustedSigner(testing::feed_signer_pin("other"), true));
}

// ---- Rollback floors

TEST(RollbackFloor, EachRuleRefusesWithItsSentence) {
  const auto package = [](const char* name, std::int64_t sequence, const char* version,
                          char digest) {
    Package p;
    p.name = name;
    p.sequence = sequence;
    p.version = version;
    p.sha256 = std::string(64, digest);
    return p;
  };
  // Builds catalogs that differ only in the backend; postgres and portal stay fixed, so a refusal
  // below must come from the backend or from a field changed afterwards.
  const auto catalog = [&](std::int64_t backend_sequence, const char* backend_version,
                           char backend_digest) {
    Catalog c;
    c.format = 3;
    c.compatibility = Compatibility{};
    c.compatibility->database_schema = 1;
    c.components =
        std::vector<Package>{package("postgres", 1, "15.1.0", 'A'),
                             package("backend", backend_sequence, backend_version, backend_digest),
                             package("portal", 1, "2.0.0", 'C')};
    return c;
  };
  const Catalog old_catalog = catalog(2, "2.1.0", 'B');
  EXPECT_TRUE(CheckFloor(old_catalog, catalog(3, "2.1.1", 'D')).ok());
  // The floor itself is accepted, so checking the same catalog again is not a downgrade.
  EXPECT_TRUE(CheckFloor(old_catalog, old_catalog).ok());
  // Three ways for the backend to fall back from sequence 2, version 2.1.0: a lower sequence; the
  // same sequence and version with another digest; and a higher sequence, 3, with the lower
  // version 2.0.9.
  EXPECT_EQ(CheckFloor(old_catalog, catalog(1, "2.1.0", 'B')).error(), kComponentDowngrade);
  EXPECT_EQ(CheckFloor(old_catalog, catalog(2, "2.1.0", 'E')).error(), kComponentDowngrade);
  EXPECT_EQ(CheckFloor(old_catalog, catalog(3, "2.0.9", 'D')).error(), kComponentDowngrade);
  Catalog format2 = catalog(3, "2.1.1", 'D');
  // Going from format 3 to 2 counts as a schema downgrade, although the backend itself is newer.
  format2.format = 2;
  EXPECT_EQ(CheckFloor(old_catalog, format2).error(), kSchemaDowngrade);
  Catalog lower_schema = catalog(3, "2.1.1", 'D');
  Catalog higher_old = old_catalog;
  higher_old.compatibility->database_schema = 2;
  EXPECT_EQ(CheckFloor(higher_old, lower_schema).error(), kSchemaDowngrade);
  // Raising the schema from 1 to 2 needs a new backend in the same catalog; here the backend is
  // unchanged.
  Catalog same_backend_new_schema = catalog(2, "2.1.0", 'B');
  same_backend_new_schema.compatibility->database_schema = 2;
  EXPECT_EQ(CheckFloor(old_catalog, same_backend_new_schema).error(), kCoordinatedBackend);

  Catalog with_desktop = old_catalog;
  with_desktop.application = DesktopPackage{"2.1.0", 10, std::string(64, 'F')};
  // Once a catalog has carried a desktop package, a later one may not drop it.
  EXPECT_EQ(CheckFloor(with_desktop, old_catalog).error(), kDesktopRemoved);
  Catalog beta = old_catalog;
  beta.application = DesktopPackage{"2.1.0-beta.4", 10, std::string(64, 'F')};
  // Moving from 2.1.0-beta.4 to 2.1.0 is an upgrade; the reverse is refused below.
  EXPECT_TRUE(CheckFloor(beta, with_desktop).ok());
  EXPECT_EQ(CheckFloor(with_desktop, beta).error(), kDesktopDowngrade);
  Catalog conflicting = with_desktop;
  // The same desktop version with another digest is refused as a downgrade, so a version stays
  // tied to its bytes.
  conflicting.application->sha256 = std::string(64, '9');
  EXPECT_EQ(CheckFloor(with_desktop, conflicting).error(), kDesktopDowngrade);
}

TEST(CatalogDates, OffsetsAndLocalTime) {
  EXPECT_EQ(parse_date_time("2027-01-31T12:00:00Z").value(), 1801396800);
  // 14:00 at +02:00 is 12:00 UTC, hence the same number of seconds as above.
  EXPECT_EQ(parse_date_time("2027-01-31T14:00:00+02:00").value(), 1801396800);
  // Fractions of a second are dropped.
  EXPECT_EQ(parse_date_time("2027-01-31T12:00:00.250Z").value(), 1801396800);
  // Without an offset the result depends on the machine's time zone, so only success is checked.
  EXPECT_TRUE(parse_date_time("2027-01-31T12:00:00").ok());
  for (const char* bad : {"", "2027-01-31", "2027-13-01T00:00:00Z", "2027-01-31T12:00:00+2"})
    EXPECT_FALSE(parse_date_time(bad).ok()) << bad;
}

}  // namespace
}  // namespace qx::helper
