/*
 * Tests slot preparation from download to installed folder, and several of its parts alone. The
 * ComponentSlots fixture builds a signed test feed, serves it on loopback and runs Slots::Prepare
 * against a new root. Its tests plant a fault in the server, the feed or the disk, then look at
 * the returned error, the requests the server recorded and the files left behind. SlotOnDisk does
 * without the feed: it writes files together with their inventory, so that the slot check and the
 * tree functions can be called directly. The other tests give single functions small inputs made
 * by hand.
 */
#include "helper/slots/prepare.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/random_id.h"
#include "helper/distribution/signature.h"
#include "helper/runtime_paths.h"
#include "helper/slots/extract.h"
#include "helper/slots/file_digest.h"
#include "helper/slots/slot_check.h"
#include "helper/slots/storage_ops.h"
#include "helper/workspace/workspace_files.h"
#include "testing/listing_fault.h"
#include "testing/test_feed.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and rewrites a file that exists, so its inode stays while its modification time moves
// on.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every entry under a folder with what would show a write: size, modification time, inode.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // lstat describes a link itself, not its target, so a link put in place of a folder changes
    // the snapshot. Access times are left out because merely reading a file may change them.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream s;
    s << st.st_size << "/" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << "/" << st.st_ino;
    out[fs::relative(it->path(), root).string()] = s.str();
  }
  return out;
}

// Fixture for whole preparation runs. A test may call prepare() several times: what passes from
// one run to the next is the disk under root_, the server and the recorded progress and notices.
class ComponentSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root and the feed both lie under base_, so a test can put things beside the root,
    // outside what a run manages, and still have them removed at the end.
    base_ = fs::temp_directory_path() / ("qx-slots-" + random_guid_hex().value());
    root_ = base_ / "Desktop2";
    fs::create_directories(root_);
    feed_ = testing::build_test_feed(base_ / "feed");
    // The server is given the feed's folder, so the feed has to be built first.
    server_ = std::make_unique<testing::FeedServer>(feed_.dir);
  }
  void TearDown() override {
    // The server stops before the folder it serves is deleted.
    server_.reset();
    fs::remove_all(base_);
  }

  // Builds a new object on each call and reads idle_limit_ then, so a test has to change the limit
  // before it calls prepare().
  Distribution distribution() {
    DistributionSettings settings = default_distribution_settings();
    settings.feed.idle_limit = idle_limit_;
    return Distribution::create(root_, server_->loopback_url(), "development",
                                testing::feed_signer_pin(), stop_, settings)
        .value();
  }
  // Runs one preparation with hooks that record what they are told. Progress becomes text such as
  // "Retrying download|postgres|1000/5000" and, like the notice count, adds up over runs unless
  // the test resets it. Both hooks answer success, so they never stop a run.
  Result<SlotMap> prepare(bool apply = false, FreeBytesFn free_bytes = {}) {
    auto d = distribution();
    Slots::Hooks hooks;
    hooks.progress = [this](const std::string& stage, const std::string& component,
                            std::int64_t bytes, std::int64_t total, double) {
      progress_.push_back(stage + "|" + component + "|" + std::to_string(bytes) + "/" +
                          std::to_string(total));
      return success();
    };
    hooks.download_notice = [this] {
      ++notices_;
      return success();
    };
    hooks.free_bytes = std::move(free_bytes);
    Slots slots(d, hooks);
    return slots.Prepare(apply, nullptr);
  }
  // Archive requests the server saw (not the manifest files).
  std::vector<Json> archive_requests() {
    std::vector<Json> out;
    for (const auto& r : server_->requests())
      if (r["path"].get<std::string>().ends_with(".zip")) out.push_back(r);
    return out;
  }
  fs::path component_folder(const std::string& name) {
    return root_ / "Runtime" / "development" / name;
  }
  // Works out the folder name from the catalog: sequence 2 and a digest that begins
  // 0123456789abcdef give "v2-0123456789abcdef".
  fs::path slot_of(const std::string& name) {
    const Json c = feed_.component(name);
    return component_folder(name) / ("v" + std::to_string(c["sequence"].get<int>()) + "-" +
                                     c["sha256"].get<std::string>().substr(0, 16));
  }
  fs::path accepted() { return root_ / "Downloads" / "development" / "catalog.accepted"; }
  // Only names that begin with "v" count, so "preparing-" and "quarantine-" folders and the
  // "accepted" record are passed over.
  bool any_slot_installed() {
    for (const char* name : {"postgres", "backend", "portal"})
      if (fs::exists(component_folder(name)))
        for (const auto& e : fs::directory_iterator(component_folder(name)))
          if (e.path().filename().string().starts_with("v")) return true;
    return false;
  }
  // Looks at direct children only. The folder has to exist, as the iterator throws otherwise.
  int count_named(const fs::path& folder, const std::string& prefix) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with(prefix)) ++n;
    return n;
  }

  fs::path base_, root_;
  testing::TestFeedFolder feed_;
  std::unique_ptr<testing::FeedServer> server_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::vector<std::string> progress_;
  int notices_ = 0;
  // Long enough not to matter in most tests; the one about a silent server shortens it.
  std::chrono::milliseconds idle_limit_{12000};
};

TEST_F(ComponentSlots, PrepareInstallsVerifiedSlotsAndASecondRunDownloadsAndWritesNothing) {
  auto slots = prepare();
  ASSERT_TRUE(slots.ok()) << slots.error();
  for (const char* name : {"postgres", "backend", "portal"}) {
    EXPECT_EQ(slots->at(name), slot_of(name));
    EXPECT_TRUE(fs::is_directory(slot_of(name))) << name;
  }
  EXPECT_EQ(read_file(accepted()), feed_.receipt());
  // One notice covers the whole run, though three archives are downloaded.
  EXPECT_EQ(notices_, 1);
  EXPECT_EQ(archive_requests().size(), 3u);
  EXPECT_TRUE(fs::exists(slot_of("backend") / "DidadEradavu"));
  EXPECT_EQ(fs::status(slot_of("backend") / "DidadEradavu").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  const auto before = snapshot(root_);
  // Empties the request log, so the check below covers the manifest as well as the archives.
  server_->control("forget");
  notices_ = 0;
  auto again = prepare();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *slots);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(notices_, 0);
  // Equal sizes, times and inodes show that the second run did not even replace a file with an
  // identical copy.
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(ComponentSlots, AFlippedByteSendsTheSlotToQuarantineAndTheCachedArchiveRebuildsIt) {
  ASSERT_TRUE(prepare().ok());
  const fs::path file = slot_of("portal") / "assets" / "app.js";
  std::string text = read_file(file);
  // Flips the lowest bit of the sixth byte. The size stays the same, so the listing passes and
  // only the digest can reveal the change.
  text[5] ^= 1;
  write_file(file, text);
  server_->control("forget");
  auto again = prepare();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(server_->requests().empty());  // rebuilt from the download cache
  EXPECT_EQ(count_named(component_folder("portal"), "quarantine-"), 1);
  // The text holds the changed bytes, so a file that differs from it is no longer the damaged one;
  // the slot check at the end confirms the rest.
  EXPECT_NE(read_file(file), text);
  auto d = distribution();
  const Catalog catalog = d.ReadCatalog(read_file(accepted()), true).value();
  EXPECT_TRUE(ValidSlot(slot_of("portal"), catalog.component("portal"), *stop_).value());
}

TEST_F(ComponentSlots, AnExtraFileInvalidatesASlotAndAnExtraEmptyFolderDoesNot) {
  ASSERT_TRUE(prepare().ok());
  auto d = distribution();
  const Catalog catalog = d.ReadCatalog(read_file(accepted()), true).value();
  const Package& portal = catalog.component("portal");
  // The check compares files with the inventory and skips folders, so these two leave the slot
  // valid.
  fs::create_directories(slot_of("portal") / "empty" / "deeper");
  EXPECT_TRUE(ValidSlot(slot_of("portal"), portal, *stop_).value());
  write_file(slot_of("portal") / "assets" / "extra.js", "x");
  EXPECT_FALSE(ValidSlot(slot_of("portal"), portal, *stop_).value());
  // The extra file goes first, so that the missing icon is the only reason left for the next
  // answer.
  fs::remove(slot_of("portal") / "assets" / "extra.js");
  fs::remove(slot_of("portal") / "favicon.ico");
  EXPECT_FALSE(ValidSlot(slot_of("portal"), portal, *stop_).value());
}

TEST_F(ComponentSlots, ACutDownloadResumesFromThePartialFile) {
  const std::string url = feed_.component("postgres")["url"];
  // The server breaks off the first answer after 1000 bytes and serves the next request in full.
  server_->fault({{"path", url}, {"mode", "cut"}, {"after", 1000}, {"times", 1}});
  auto slots = prepare();
  ASSERT_TRUE(slots.ok()) << slots.error();
  std::vector<Json> tries;
  for (const auto& r : archive_requests())
    if (r["path"] == url) tries.push_back(r);
  ASSERT_EQ(tries.size(), 2u);
  // The first request asks for the whole file; the second starts at byte 1000, the first one not
  // yet on disk.
  EXPECT_TRUE(tries[0]["range"].is_null());
  EXPECT_EQ(tries[1]["range"], "bytes=1000-");
  // The retry is reported with the bytes already held, so progress does not fall back to zero.
  EXPECT_NE(std::find(progress_.begin(), progress_.end(),
                      "Retrying download|postgres|1000/" +
                          std::to_string(feed_.component("postgres")["bytes"].get<int>())),
            progress_.end());
}

TEST_F(ComponentSlots, A200InsteadOf206RestartsTheFileFromZero) {
  const std::string url = feed_.component("postgres")["url"];
  server_->fault({{"path", url}, {"mode", "cut"}, {"after", 1000}, {"times", 1}});
  // After the cut, the server ignores the requested range and sends the whole file. Preparation
  // can succeed only if the 1000 bytes on disk are dropped; kept in front of the full file, they
  // would spoil its size and digest.
  server_->fault({{"path", url}, {"mode", "full"}, {"times", 1}});
  ASSERT_TRUE(prepare().ok());
  const auto requests = archive_requests();
  ASSERT_GE(requests.size(), 2u);
  // Index 1 is the retry only because postgres is the first archive to be fetched.
  EXPECT_EQ(requests[1]["status"], 200);
  EXPECT_EQ(requests[1]["range"], "bytes=1000-");
}

TEST_F(ComponentSlots, ThreeCutAttemptsKeepThePartialForTheNextRun) {
  const std::string url = feed_.component("backend")["url"];
  // Three cuts use up all the attempts of one run, so this run has to give up.
  server_->fault({{"path", url}, {"mode", "cut"}, {"after", 100}, {"times", 3}});
  auto slots = prepare();
  ASSERT_FALSE(slots.ok());
  EXPECT_EQ(slots.error(),
            "Download interrupted while preparing backend. Reconnect and choose Resume to "
            "continue the partial download.");
  const fs::path partial =
      root_ / "Downloads" / "development" /
      (feed_.component("backend")["sha256"].get<std::string>() + ".zip.partial");
  EXPECT_TRUE(fs::exists(partial));
  // The catalog must not be accepted while one of its components is missing.
  EXPECT_FALSE(fs::exists(accepted()));
  // With the log emptied, entry 0 below is the first archive request of the second run.
  server_->control("forget");
  ASSERT_TRUE(prepare().ok());
  // Each cut attempt appended its 100 bytes to the partial file: the next run goes on from 300.
  EXPECT_EQ(archive_requests().at(0)["range"], "bytes=300-");
}

// The time limit bounds connecting and silence, never a whole (slow) download.
TEST_F(ComponentSlots, ASilentServerIsCutOffButASlowDownloadIsNot) {
  idle_limit_ = 1000ms;
  const std::string url = feed_.component("postgres")["url"];
  // The rate below is a 25th of the size, rounded down, plus one: 50000 bytes give 2001. The added
  // one keeps the rate above zero even for a tiny archive.
  const int bytes = feed_.component("postgres")["bytes"];
  // About 2.5 s of steady data: longer than the limit, never silent for as long.
  server_->fault({{"path", url}, {"mode", "drip"}, {"rate", bytes / 25 + 1}, {"times", 1}});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(prepare().ok());
  // More than twice the limit has passed, so the limit cannot have been applied to the download as
  // a whole.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 2s);
  // One request for each archive: the slow one was never broken off and tried again.
  EXPECT_EQ(archive_requests().size(), 3u);

  // Without an empty root the archives would come from the cache and the server's fault would
  // never be met.
  fs::remove_all(root_);
  fs::create_directories(root_);
  server_->control("forget");
  // With no "times" the fault meets every attempt. Each one adds 700 bytes before the silence,
  // hence the ranges from 700 and then 1400.
  server_->fault({{"path", url}, {"mode", "stall"}, {"after", 700}});
  auto stalled = prepare();
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(),
            "Download interrupted while preparing postgres. Reconnect and choose Resume to "
            "continue the partial download.");
  std::vector<Json> tries;
  for (const auto& r : archive_requests())
    if (r["path"] == url) tries.push_back(r);
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[1]["range"], "bytes=700-");
  EXPECT_EQ(tries[2]["range"], "bytes=1400-");
}

TEST_F(ComponentSlots, ACompletePartialFileIsTakenWithoutARequest) {
  const Json portal = feed_.component("portal");
  const fs::path cache = root_ / "Downloads" / "development";
  fs::create_directories(cache);
  // The whole archive lies under the partial name, as if a run had ended after the last byte but
  // before the rename.
  fs::copy_file(feed_.dir / portal["url"].get<std::string>(),
                cache / (portal["sha256"].get<std::string>() + ".zip.partial"));
  ASSERT_TRUE(prepare().ok());
  // The other two archives are still requested; only the portal's must not be.
  for (const auto& r : archive_requests()) EXPECT_NE(r["path"], portal["url"]);
}

TEST_F(ComponentSlots, TooLittleFreeSpaceIsRefusedBeforeAnyRequest) {
  const std::int64_t bytes = feed_.component("postgres")["bytes"];
  // Reports one byte less than the reserve and the postgres archive need together.
  auto slots = prepare(
      false, [&](const fs::path&) -> Result<std::int64_t> { return kSpaceReserve + bytes - 1; });
  ASSERT_FALSE(slots.ok());
  EXPECT_EQ(slots.error(), kInsufficientSpace);
  // Looks at archives only: the manifest has to be read before the sizes are known.
  EXPECT_TRUE(archive_requests().empty());
}

TEST_F(ComponentSlots, AFolderNamedByTheFullDigestBecomesTheSlotWhenItVerifies) {
  ASSERT_TRUE(prepare().ok());
  const std::string sha = feed_.component("portal")["sha256"];
  // The contents stay as installed and only the name changes, to the full digest of which the slot
  // name carries the first 16 characters.
  fs::rename(slot_of("portal"), component_folder("portal") / sha);
  server_->control("forget");
  ASSERT_TRUE(prepare().ok());
  EXPECT_TRUE(fs::is_directory(slot_of("portal")));
  // The old name is gone, so the folder was moved and not copied.
  EXPECT_FALSE(fs::exists(component_folder("portal") / sha));
  EXPECT_EQ(count_named(component_folder("portal"), "preparing-"), 0);
}

// A refused extraction leaves its folder, as do killed ones (planted here): the next
// preparation removes them all, except one holding a link, which stays untouched for clean-up.
TEST_F(ComponentSlots, TheNextPreparationRemovesWhatFailedExtractionsLeft) {
  const Json original = feed_.catalog;
  const fs::path zip = base_ / "short.zip";
  // The archive holds only a.txt, while the inventory below also lists b.txt.
  testing::write_raw_zip(Json::array({{{"name", "share/a.txt"}, {"text", "alpha"}}}), zip);
  const std::string bytes = read_file(zip);
  Json catalog = original;
  for (auto& c : catalog["components"])
    if (c["name"] == "postgres") {
      c["files"] =
          Json::array({{{"path", "share/a.txt"}, {"bytes", 5}, {"sha256", sha256_hex("alpha")}},
                       {{"path", "share/b.txt"}, {"bytes", 4}, {"sha256", sha256_hex("beta")}}});
      // Size and digest are those of the short archive, so the download is accepted and the
      // missing file comes to light only during extraction.
      c["bytes"] = bytes.size();
      c["sha256"] = sha256_hex(bytes);
      c["url"] = "postgres-" + sha256_hex(bytes) + ".zip";
      fs::copy_file(zip, feed_.dir / c["url"].get<std::string>());
    }
  feed_.publish(catalog);
  auto refused = prepare();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kIncompleteArchive);
  EXPECT_EQ(count_named(component_folder("postgres"), "preparing-"), 1);

  // The name has the same form as a real extraction folder: the prefix and a random id.
  const fs::path killed = component_folder("backend") / ("preparing-" + random_guid_hex().value());
  write_file(killed / "_internal" / "half", "half");
  const fs::path linked = component_folder("portal") / ("preparing-" + random_guid_hex().value());
  fs::create_directories(linked);
  write_file(base_ / "outside" / "kept", "kept");
  // The link leads to a folder outside the root, which shows whether removal would follow it.
  fs::create_directory_symlink(base_ / "outside", linked / "inside");
  feed_.publish(original);
  ASSERT_TRUE(prepare().ok());
  EXPECT_EQ(count_named(component_folder("postgres"), "preparing-"), 0);
  EXPECT_EQ(count_named(component_folder("backend"), "preparing-"), 0);
  EXPECT_TRUE(fs::is_symlink(linked / "inside"));
  // The file behind the link survives, so nothing was deleted through it.
  EXPECT_EQ(read_file(base_ / "outside" / "kept"), "kept");
  // The portal is installed too, although the folder with the link still lies beside its slot.
  for (const char* name : {"postgres", "backend", "portal"})
    EXPECT_TRUE(fs::is_directory(slot_of(name))) << name;
}

// Each attack is refused with its sentence; nothing is installed and no catalog accepted.
TEST_F(ComponentSlots, AttacksAreRefusedAndNothingIsInstalledOrAccepted) {
  // Each round publishes this copy again, because several setups replace the catalog.
  const Json original = feed_.catalog;
  const std::string postgres_url = feed_.component("postgres")["url"];
  const std::string postgres_zip = read_file(feed_.dir / postgres_url);
  // The inventory that the raw archives are measured against: two files of 5 and 4 bytes. The
  // archives below mostly depart from it in one respect, so the error can be traced to that.
  const Json inventory =
      Json::array({{{"path", "share/a.txt"}, {"bytes", 5}, {"sha256", sha256_hex("alpha")}},
                   {{"path", "share/b.txt"}, {"bytes", 4}, {"sha256", sha256_hex("beta")}}});
  const Json a = {{"name", "share/a.txt"}, {"text", "alpha"}};
  const Json b = {{"name", "share/b.txt"}, {"text", "beta"}};
  // Publishes a catalog whose postgres component is an archive of these raw entries.
  const auto with_archive = [&](const Json& entries) {
    const fs::path zip = base_ / "attack.zip";
    testing::write_raw_zip(entries, zip);
    const std::string bytes = read_file(zip);
    const std::string sha = sha256_hex(bytes);
    Json catalog = original;
    for (auto& c : catalog["components"])
      if (c["name"] == "postgres") {
        c["files"] = inventory;
        c["bytes"] = bytes.size();
        c["sha256"] = sha;
        c["url"] = "postgres-" + sha + ".zip";
        fs::copy_file(zip, feed_.dir / c["url"].get<std::string>(),
                      fs::copy_options::overwrite_existing);
      }
    feed_.publish(catalog);
  };
  // Makes a setup that plants one server fault. The JSON is captured by value, because the
  // argument is a temporary that is gone when the loop runs the setup.
  const auto fault = [&](const Json& f) { return [&, f] { server_->fault(f); }; };
  const std::string flipped = [&] {
    std::string t = postgres_zip;
    // One bit changes in the middle of the archive and the length stays, so only the digest tells
    // the two apart.
    t[t.size() / 2] ^= 0x20;
    return t;
  }();
  const std::string resume_postgres =
      "Download interrupted while preparing postgres. Reconnect and choose Resume to continue "
      "the partial download.";

  // One round of the table. The setup runs after everything has been reset; an empty error means
  // that only a part of the message is compared.
  struct Attack {
    const char* what;
    std::function<void()> setup;
    std::string error;
  };
  const std::vector<Attack> attacks = {
      {"an archive with a link",
       [&] {
         with_archive(Json::array({a, {{"name", "share/b.txt"}, {"link", "beta"}}}));
       },
       kInventoryMismatch},
      {"a dot-dot name",
       [&] {
         with_archive(Json::array({a, {{"name", "share/../share/b.txt"}, {"text", "beta"}}}));
       },
       kInventoryMismatch},
      {"an absolute name",
       [&] {
         with_archive(Json::array({a, {{"name", "/share/b.txt"}, {"text", "beta"}}}));
       },
       kInventoryMismatch},
      {"a duplicate name",
       [&] {
         // Both files are present and correct; the second copy of a.txt alone causes the refusal.
         with_archive(Json::array({a, b, a}));
       },
       kInventoryMismatch},
      {"an extra file",
       [&] {
         with_archive(Json::array({a, b, {{"name", "share/c.txt"}, {"text", "c"}}}));
       },
       kInventoryMismatch},
      {"a file of the wrong size",
       [&] {
         // "betas" has 5 bytes where the inventory says 4.
         with_archive(Json::array({a, {{"name", "share/b.txt"}, {"text", "betas"}}}));
       },
       kInventoryMismatch},
      {"a folder entry",
       [&] {
         // Even a plain folder entry is refused, since the inventory lists files only.
         with_archive(Json::array({Json{{"name", "share/"}}, a, b}));
       },
       kInventoryMismatch},
      {"a name in another case",
       [&] {
         with_archive(Json::array({a, {{"name", "share/B.txt"}, {"text", "beta"}}}));
       },
       kInventoryMismatch},
      {"a missing file", [&] { with_archive(Json::array({a})); }, kIncompleteArchive},
      {"a file of other bytes",
       [&] {
         // "bEta" has the right name and the right 4 bytes of length, so it passes the inventory
         // comparison and fails on the digest, with a different sentence.
         with_archive(Json::array({a, {{"name", "share/b.txt"}, {"text", "bEta"}}}));
       },
       kExtractedMismatch},
      {"mix-and-match: the package digest differs from the archive",
       [&] {
         // Another component's archive, padded to the size that the catalog signs.
         std::string other =
             read_file(feed_.dir / feed_.component("portal")["url"].get<std::string>());
         // The equal length takes the size out of the comparison and leaves the digest to decide.
         other.resize(postgres_zip.size(), '\0');
         write_file(feed_.dir / postgres_url, other);
       },
       kDownloadCorrupt},
      {"a tampered archive", [&] { write_file(feed_.dir / postgres_url, flipped); },
       kDownloadCorrupt},
      {"an oversized archive",
       fault({{"path", postgres_url}, {"mode", "oversized"}, {"extra", 5000}}), kDownloadTooLong},
      {"a redirect of an archive", fault({{"path", postgres_url}, {"mode", "redirect"}}),
       resume_postgres},
      {"a redirect of the manifest", fault({{"path", "manifest.json"}, {"mode", "redirect"}}),
       "The runtime feed answered with HTTP status 302."},
      {"a manifest that never ends", fault({{"path", "manifest.json"}, {"mode", "endless"}}),
       kManifestTooLarge},
      {"a signature that never ends", fault({{"path", "manifest.p7s"}, {"mode", "endless"}}),
       kManifestTooLarge},
      {"a range for another offset",
       [&] {
         // The first fault leaves 500 bytes on disk. Only then does the next request carry a
         // range, which the second fault answers with a different one.
         server_->fault({{"path", postgres_url}, {"mode", "cut"}, {"after", 500}, {"times", 1}});
         server_->fault({{"path", postgres_url}, {"mode", "bad_range"}});
       },
       kInvalidRange},
      {"a second signer",
       [&] {
         feed_.publish(original, {"signer", "other"});
       },
       kSignerCount},
      {"a wrong pin", [&] { feed_.publish(original, {"other"}); }, kUntrustedSignature},
      {"an expired signer", [&] { feed_.publish(original, {"expired"}); }, kUntrustedSignature},
      {"a not-yet-valid signer", [&] { feed_.publish(original, {"future"}); }, kUntrustedSignature},
      {"a signature over other bytes",
       [&] {
         feed_.publish(original);
         // The manifest gets one more newline after it was signed, so the signature no longer
         // covers its exact bytes.
         write_file(feed_.dir / "manifest.json", read_file(feed_.dir / "manifest.json") + "\n");
       },
       ""},
      {"a component record newer than the catalog",
       [&] {
         Json record = feed_.component("postgres");
         // The record claims sequence 7 for a component whose catalog entry has a lower one.
         record["sequence"] = 7;
         write_file(component_folder("postgres") / "accepted", record.dump());
       },
       kRuntimeDowngrade},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.what);
    // Undoes the round before: files, server faults, the overwritten archive and the catalog. The
    // setup has to come last, because emptying the root would delete a record it plants and
    // publishing would replace its catalog.
    fs::remove_all(root_);
    fs::create_directories(root_);
    server_->control("clear");
    write_file(feed_.dir / postgres_url, postgres_zip);
    feed_.publish(original);
    attack.setup();
    auto slots = prepare();
    ASSERT_FALSE(slots.ok());
    if (attack.error.empty()) {
      // The rest of this message is not fixed here, so only its steady part is looked for.
      EXPECT_NE(slots.error().find("did not verify"), std::string::npos) << slots.error();
    } else {
      EXPECT_EQ(slots.error(), attack.error);
    }
    EXPECT_FALSE(fs::exists(accepted()));
    EXPECT_FALSE(any_slot_installed());
  }
}

TEST_F(ComponentSlots, RuntimeProgramsAreExecutableWhateverTheArchiveSays) {
  // A backend archive whose entries carry no execute bits, as an archive made elsewhere does.
  const fs::path zip = base_ / "backend.zip";
  // Mode 0100644 marks a regular file that its owner can read and write but not execute.
  testing::write_raw_zip(
      Json::array({Json{{"name", "DidadEradavu"}, {"text", "#!/bin/sh\n"}, {"mode", 0100644}},
                   Json{{"name", "_internal/tool"}, {"text", "x"}, {"mode", 0100644}}}),
      zip);
  const std::string bytes = read_file(zip);
  const std::string sha = sha256_hex(bytes);
  Json catalog = feed_.catalog;
  for (auto& c : catalog["components"])
    if (c["name"] == "backend") {
      // The inventory has to match the archive exactly: "#!/bin/sh" with its newline is 10 bytes,
      // and "x" is 1.
      c["files"] = Json::array(
          {{{"path", "DidadEradavu"}, {"bytes", 10}, {"sha256", sha256_hex("#!/bin/sh\n")}},
           {{"path", "_internal/tool"}, {"bytes", 1}, {"sha256", sha256_hex("x")}}});
      c["bytes"] = bytes.size();
      c["sha256"] = sha;
      c["url"] = "backend-" + sha + ".zip";
      fs::copy_file(zip, feed_.dir / c["url"].get<std::string>());
    }
  feed_.publish(catalog);
  auto slots = prepare();
  ASSERT_TRUE(slots.ok()) << slots.error();
  // Keeps the owner's execute bit alone, so the other permissions do not affect the comparison.
  const auto mode = [](const fs::path& p) {
    return fs::status(p).permissions() & fs::perms::owner_exec;
  };
  EXPECT_EQ(mode(slots->at("backend") / "DidadEradavu"), fs::perms::owner_exec);
  // The bit goes to the program and not to every file of the backend.
  EXPECT_EQ(mode(slots->at("backend") / "_internal" / "tool"), fs::perms::none);
}

TEST_F(ComponentSlots, RollbackToAnOlderCatalogIsRefusedAndTheAcceptedOneStays) {
  Json newer = feed_.catalog;
  const std::string older_receipt = feed_.receipt();
  // Every component moves to 2, so the receipt saved above is the older one for all of them.
  for (auto& c : newer["components"]) c["sequence"] = 2;
  feed_.publish(newer);
  ASSERT_TRUE(prepare().ok());
  const std::string accepted_text = read_file(accepted());
  // The update centre staged the older catalog: activating it is a rollback.
  write_file(root_ / "Updates" / "development" / "staged.json", older_receipt);
  // Passing true makes the run apply the staged catalog instead of keeping to the accepted one.
  auto slots = prepare(true);
  ASSERT_FALSE(slots.ok());
  EXPECT_EQ(slots.error(), kComponentDowngrade);
  // Compared as text, so even a rewrite with different contents would show.
  EXPECT_EQ(read_file(accepted()), accepted_text);
}

TEST_F(ComponentSlots, ASlotSwappedForALinkIsRefused) {
  ASSERT_TRUE(prepare().ok());
  const fs::path slot = slot_of("portal");
  const fs::path elsewhere = base_ / "elsewhere";
  // The files behind the link are the verified ones, so the link itself is the only thing to
  // refuse.
  fs::rename(slot, elsewhere);
  fs::create_directory_symlink(elsewhere, slot);
  const auto before = snapshot(root_);
  auto again = prepare();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kLinkedPath);
  // A refused run leaves the root as it was: the link is neither removed nor moved into
  // quarantine.
  EXPECT_EQ(snapshot(root_), before);
  // A link further up the way is refused as well.
  fs::remove(slot);
  fs::rename(elsewhere, slot);
  // Here the slot is a real folder again and the link stands two levels above it.
  const fs::path channel = root_ / "Runtime" / "development";
  fs::rename(channel, base_ / "channel");
  fs::create_directory_symlink(base_ / "channel", channel);
  auto linked = prepare();
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), kLinkedPath);
}

// A folder being filled is swapped for a link to a copy while the run works on it: the run
// refuses it, and no link ever stands under a slot name with the catalog accepted.
TEST_F(ComponentSlots, AnExtractionFolderSwappedForALinkIsNeverInstalled) {
  // The fixture's server stops before its feed is replaced; a new one then serves the new folder.
  server_.reset();
  feed_ = testing::build_test_feed(base_ / "real-feed", true);
  server_ = std::make_unique<testing::FeedServer>(feed_.dir);
  const fs::path folder = component_folder("postgres");
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!done) {
      std::error_code ec;
      // The folder does not exist until the run creates it. With an error code the iterator comes
      // back empty instead of throwing, and the loop tries again.
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        // Links are passed over because the thread would otherwise move away the link it has just
        // made.
        if (!name.starts_with("preparing-") || fs::is_symlink(e.path(), ec)) continue;
        // The counter gives each folder moved aside a name of its own.
        const fs::path aside = base_ / ("aside-" + std::to_string(swaps.load()));
        fs::rename(e.path(), aside, ec);
        // The run may have renamed or removed the folder in the meantime; the thread then simply
        // looks again.
        if (ec) continue;
        fs::create_directory_symlink(aside, e.path(), ec);
        ++swaps;
      }
    }
  });
  auto slots = prepare();
  // The thread is stopped and joined before the first ASSERT, since a failed one returns at once
  // and destroying a running std::thread ends the process.
  done = true;
  swapper.join();
  // Without a swap the checks below would say nothing about links.
  ASSERT_GT(swaps.load(), 0) << "the swap never happened";
  ASSERT_FALSE(slots.ok());
  EXPECT_EQ(slots.error(), kLinkedPath);
  EXPECT_FALSE(fs::exists(accepted()));
  EXPECT_FALSE(fs::exists(slot_of("postgres")));
  // fs::exists follows links and reports a dangling one as absent, so the link itself needs its
  // own check.
  EXPECT_FALSE(fs::is_symlink(slot_of("postgres")));
}

TEST_F(ComponentSlots, MovingOntoAnExistingFolderFailsAtOnce) {
  fs::create_directories(base_ / "a" / "inner");
  // The target is empty, and a plain POSIX rename would replace an empty folder, so the refusal
  // has to come from MoveOwnedDirectory.
  fs::create_directories(base_ / "b");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(MoveOwnedDirectory(base_ / "a", base_ / "b", *stop_).ok());
  // The short bound shows that an existing target is not something the move waits for or keeps
  // retrying.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_TRUE(fs::exists(base_ / "a" / "inner"));
  EXPECT_TRUE(MoveOwnedDirectory(base_ / "a", base_ / "c", *stop_).ok());
  EXPECT_TRUE(fs::exists(base_ / "c" / "inner"));
}

TEST_F(ComponentSlots, RemoveOwnedTreeRefusesLinksBeforeDeletingAnything) {
  write_file(base_ / "tree" / "a" / "b.txt", "b");
  fs::create_symlink("/etc/hostname", base_ / "tree" / "a" / "link");
  EXPECT_EQ(RemoveOwnedTree(base_ / "tree").error(), kLinkedTree);
  // The file beside the link is still there, so the tree was searched for links before the first
  // deletion.
  EXPECT_TRUE(fs::exists(base_ / "tree" / "a" / "b.txt"));
  fs::remove(base_ / "tree" / "a" / "link");
  EXPECT_TRUE(RemoveOwnedTree(base_ / "tree").ok());
  EXPECT_FALSE(fs::exists(base_ / "tree"));
}

TEST(OpenedPaths, AFolderMovedAfterItWasOpenedResolvesElsewhere) {
  const fs::path base = fs::temp_directory_path() / ("qx-opened-" + random_guid_hex().value());
  fs::create_directories(base / "slot");
  auto fd = open_folder_no_follow(base / "slot");
  ASSERT_TRUE(fd.ok());
  // Passes only when the temporary folder's own path contains no link, because the descriptor
  // reports the resolved path.
  EXPECT_TRUE(CheckOpenedPath(fd->get(), base / "slot").ok());
  // The folder checked is no longer the one at the path: what is opened is what counts.
  fs::rename(base / "slot", base / "moved");
  // The old path still leads to the same folder through the link, but the descriptor now reports
  // "moved", so the comparison fails.
  fs::create_directory_symlink(base / "moved", base / "slot");
  EXPECT_EQ(CheckOpenedPath(fd->get(), base / "slot").error(), kResolvedElsewhere);
  fs::remove_all(base);
}

TEST(WarmBackendCheck, RepairsOnlyWhenTheBackgroundCheckFoundTheSlotInvalid) {
  for (const bool valid : {true, false}) {
    int repairs = 0;
    WarmBackend warm;
    // The first function is the check that runs in the background, the second the repair. Finish
    // waits for the check, so the counter can be read after it.
    warm.Start([valid]() -> Result<bool> { return valid; },
               [&repairs] {
                 ++repairs;
                 return success();
               });
    EXPECT_TRUE(warm.Finish().ok());
    EXPECT_EQ(repairs, valid ? 0 : 1);
    EXPECT_TRUE(warm.Finish().ok());  // a finished check is forgotten
    EXPECT_EQ(repairs, valid ? 0 : 1);
  }
  WarmBackend failing;
  failing.Start([]() -> Result<bool> { return fail(kSlotLinked); }, [] { return success(); });
  // An error from the check comes out of Finish; it is not taken for an invalid slot.
  EXPECT_EQ(failing.Finish().error(), kSlotLinked);
  WarmBackend disposed;
  disposed.Start(
      []() -> Result<bool> {
        std::this_thread::sleep_for(50ms);
        // This answer would call for a repair, and the repair fails. Finish can succeed below only
        // if Dispose made it forget the check, which is probably still asleep at that point.
        return false;
      },
      [] { return Status(fail("repair must not run")); });
  disposed.Dispose();
  EXPECT_TRUE(disposed.Finish().ok());
}

TEST(RetainedSchema, FirstAcceptanceAndSchemaChangesWithRetainedData) {
  const fs::path root = fs::temp_directory_path() / ("qx-schema-" + random_guid_hex().value());
  fs::create_directories(root);
  // Without a number the catalog has no compatibility part at all, which is different from a
  // schema of 0.
  const auto catalog = [](std::optional<std::int64_t> schema) {
    Catalog c;
    if (schema) {
      c.compatibility = Compatibility{};
      c.compatibility->database_schema = *schema;
    }
    return c;
  };
  const Catalog three = catalog(3), four = catalog(4), none = catalog(std::nullopt);
  EXPECT_TRUE(CheckRetainedSchema(root, nullptr, three).ok());
  fs::create_directories(root / "Registered");
  EXPECT_TRUE(CheckRetainedSchema(root, nullptr, three).ok());  // empty folders pass
  fs::create_directories(root / "Registered" / "0123");
  // With one entry under Registered and no catalog accepted before, nothing tells which schema the
  // data has.
  EXPECT_EQ(CheckRetainedSchema(root, nullptr, three).error(), kReconcile);
  EXPECT_TRUE(CheckRetainedSchema(root, &three, three).ok());
  EXPECT_TRUE(CheckRetainedSchema(root, &three, four).ok());  // 3 to 4 keeps registered ones
  // The allowed step runs one way only: 3 to 4 passes above, 4 to 3 does not.
  EXPECT_EQ(CheckRetainedSchema(root, &four, three).error(), kReconcile);
  // An accepted catalog that names no schema is treated like an unknown one.
  EXPECT_EQ(CheckRetainedSchema(root, &none, four).error(), kReconcile);
  fs::create_directories(root / "Recovery" / "x");
  // The same step from 3 to 4 that passed with registered data is refused once Recovery has an
  // entry.
  EXPECT_EQ(CheckRetainedSchema(root, &three, four).error(), kReconcile);
  // Registered and Recovery both have entries by now, and neither counts as a trial; an entry
  // under Workspaces does.
  EXPECT_FALSE(HasRetainedTrial(root).value());
  fs::create_directories(root / "Workspaces" / "id");
  EXPECT_TRUE(HasRetainedTrial(root).value());
  fs::remove_all(root);
}

// A slot written straight to disk with its inventory: `folders` folders, a file in each.
class SlotOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qx-slot-disk-" + random_guid_hex().value());
    component_.name = "backend";
    // The file list is optional and starts out absent, so it has to be created before add can
    // append to it.
    component_.files.emplace();
  }
  void TearDown() override { fs::remove_all(base_); }
  // Writes the file and lists its true size and digest, so a slot built only through add is valid.
  void add(const std::string& path, const std::string& text) {
    write_file(slot() / path, text);
    component_.files->push_back({path, static_cast<std::int64_t>(text.size()), sha256_hex(text)});
  }
  // Makes chains of nested folders until there are enough: fill(6, 3) gives two chains of three,
  // with files at _internal/c0/f, _internal/c0/d/f and _internal/c0/d/d/f, then the same under c1.
  // A count that depth does not divide is rounded up to whole chains.
  void fill(int folders, int depth) {
    for (int chain = 0; chain * depth < folders; ++chain) {
      std::string folder = "_internal/c" + std::to_string(chain);
      // The folder's path is part of the text, so no two files have the same digest.
      for (int level = 0; level < depth; ++level, folder += "/d")
        add(folder + "/f", folder + std::string(1000, 'x'));
    }
  }
  fs::path slot() const { return base_ / "slot"; }

  fs::path base_;
  Package component_;
  StopSignal stop_;
};

// More folders than a normal descriptor limit allows at once, verified by a process limited to
// 256: the check holds a few folders open, not one for each.
TEST_F(SlotOnDisk, ASlotOfThousandsOfFoldersVerifiesUnderALowDescriptorLimit) {
  struct Shape {
    const char* name;
    int folders;
    int depth;
  };
  // The same number of folders in two forms: 1500 side by side, and five chains nested 300 deep.
  for (const Shape& shape : {Shape{"broad", 1500, 1}, Shape{"deep", 1500, 300}}) {
    SCOPED_TRACE(shape.name);
    fs::remove_all(base_);
    component_.files->clear();
    fill(shape.folders, shape.depth);
    // The limit is set in a child process, so the test's own process keeps its descriptors. The
    // child leaves through _exit, which skips the fixture's clean-up and the test framework's exit
    // code; 0 stands for valid, 1 for an error and 2 for not valid.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit limit{256, 256};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      auto valid = ValidSlot(slot(), component_, stop_);
      if (!valid) std::fprintf(stderr, "%s\n", valid.error().c_str());
      ::_exit(!valid ? 1 : *valid ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  }
}

// Counts the threads of this process by their entries in /proc/self/task, leaving out "." and
// "..". Answers 0 when the folder cannot be opened.
int threads_now() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// Hashing runs on at most four threads, fewer when fewer processors may run it: counted as
// the processors allowed change, and as the threads alive while a slot of many files is checked.
TEST_F(SlotOnDisk, HashingUsesAtMostFourThreadsAndNoMoreThanTheProcessors) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const int available = CPU_COUNT(&all);
  // Tries every processor count this machine allows, so the cap of four is reached only where more
  // than four are available.
  for (int allowed = 1; allowed <= available; ++allowed) {
    cpu_set_t some;
    CPU_ZERO(&some);
    // Processor numbers may have gaps: from 0, 2 and 5, two allowed ones are 0 and 2.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < allowed; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    unsigned threads = 0;
    // Affinity belongs to a thread: a thread of its own keeps the test's untouched.
    std::thread([&] {
      ::sched_setaffinity(0, sizeof some, &some);
      threads = hashing_threads();
    }).join();
    EXPECT_EQ(threads, static_cast<unsigned>(std::min(allowed, 4))) << allowed << " processors";
  }

  // 48 files of 2 MiB each, 96 MiB in all, keep the hashing busy long enough for a sample every
  // 200 microseconds to catch its threads.
  for (int i = 0; i < 48; ++i)
    add("_internal/f" + std::to_string(i), std::string(2 << 20, 'a' + i % 26));
  // Taken before the watcher starts, which is why the sums below subtract one more.
  const int before = threads_now();
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread watch([&] {
    while (!done) {
      // Only this thread writes the maximum, so reading it and storing it again in two steps loses
      // nothing.
      most = std::max(most.load(), threads_now());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto valid = ValidSlot(slot(), component_, stop_);
  done = true;
  watch.join();
  ASSERT_TRUE(valid.ok()) << valid.error();
  EXPECT_TRUE(*valid);
  // The watcher is one of the threads counted; the check itself hashes on its own thread too.
  EXPECT_LE(most - before - 1, static_cast<int>(std::min(available, 4)) - 1);
  EXPECT_GT(most - before - 1, 0) << "the hashing threads were never seen";
}

// A folder listing that fails part-way is an error, never a folder with fewer entries: the slot
// check cannot verify, a tree is not listed (and so not removed), a folder has no names.
TEST_F(SlotOnDisk, AListingThatFailsIsAnErrorNotAnEmptyFolder) {
  fill(6, 3);
  const auto before = snapshot(base_);
  // The fault strikes after this many entries: at the very start with 0, and further into the tree
  // with the others.
  for (const int entries : {0, 2, 5, 9}) {
    SCOPED_TRACE(entries);
    {
      // The fault lasts until its block ends, so each check meets a new one and the snapshot
      // afterwards reads the disk undisturbed.
      testing::ListingFault fault(entries, EIO);
      auto valid = ValidSlot(slot(), component_, stop_);
      ASSERT_FALSE(valid.ok()) << "answered " << *valid;
      EXPECT_EQ(valid.error(), kCannotOpenSlot);
    }
    {
      testing::ListingFault fault(entries, EIO);
      auto tree = ListOwnedTree(slot());
      ASSERT_FALSE(tree.ok()) << tree->folders.size() << " folders";
    }
    {
      testing::ListingFault fault(entries, EIO);
      EXPECT_FALSE(RemoveOwnedTree(slot()).ok());
    }
    // A removal that cannot list the whole tree must not have deleted the part it did see.
    EXPECT_EQ(snapshot(base_), before);
    // _internal holds just c0 and c1, so with the larger counts its listing would end before the
    // fault struck.
    if (entries < 3) {
      testing::ListingFault fault(entries, EIO);
      auto names = workspace_entries(slot() / "_internal");
      ASSERT_FALSE(names.ok()) << names->size() << " names";
    }
  }
  // The same slot verifies and can be removed once no fault is active, so the failures above came
  // from the listing alone.
  auto valid = ValidSlot(slot(), component_, stop_);
  ASSERT_TRUE(valid.ok()) << valid.error();
  EXPECT_TRUE(*valid);
  EXPECT_TRUE(RemoveOwnedTree(slot()).ok());
  EXPECT_FALSE(fs::exists(slot()));
}

}  // namespace
}  // namespace qx::helper
