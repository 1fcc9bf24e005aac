/*
 * Drives desktop and runtime updates end to end against a local signed feed, from check and
 * download to activation, installation and reopening. The base fixture gives a test its own root
 * folder and feed server, and state passes between engine calls through the files under that root
 * and the version in the environment. The self-update fixture adds a real process as the running
 * desktop and real installer programs; another runs the helper as its own process and reads its
 * result lines and exit codes. A release has to be published and staged before it can be
 * installed. The last tests need no feed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <mutex>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/random_id.h"
#include "helper/distribution/signature.h"
#include "helper/slots/download.h"
#include "helper/updates/cancel_channel.h"
#include "helper/updates/installer_identity.h"
#include "helper/updates/update_check.h"
#include "helper/updates/update_engine.h"
#include "helper/updates/update_manager.h"
#include "helper/updates/update_options.h"
#include "src/desktop_updates/installer/carried_program.h"
#include "testing/child_process.h"
#include "testing/helper_run.h"
#include "testing/silent_socket.h"
#include "testing/test_feed.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The running version has to stay below the next one: 2.1.8 against 2.1.9 makes the feed's release
// an update, and setting the environment to the next version turns the same release into no
// change.
constexpr char kRunningDesktop[] = "2.1.8-alpha.1";
constexpr char kNextDesktop[] = "2.1.9-alpha.1";

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the expected content and not as an error of its own.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and rewrites an existing file in place, which keeps its inode. Tests that need a
// replaced file write under another name and rename it over the first.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Holds what one test shares between its calls: the root the engine works on, the feed folder that
// is republished to change the offer, and the server that records the requests made for it.
class UpdateCentre : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QX_DESKTOP_VERSION", kRunningDesktop, 1);
    // The random part of the name keeps tests that run at the same time out of each other's
    // folders.
    base_ = fs::temp_directory_path() / ("qx-updates-" + random_guid_hex().value());
    root_ = base_ / "Desktop2";
    // The folder has to exist from the start because payloads() iterates over it, and a directory
    // iterator throws on a missing folder.
    fs::create_directories(update_dir());
    feed_ = testing::build_test_feed(base_ / "feed");
    server_ = std::make_unique<testing::FeedServer>(feed_.dir);
  }
  void TearDown() override {
    // The server goes first, since it serves files out of the folder that is removed next.
    server_.reset();
    fs::remove_all(base_);
  }

  fs::path update_dir() const { return root_ / "Updates" / "development"; }
  fs::path accepted() const { return root_ / "Downloads" / "development" / "catalog.accepted"; }

  // Builds a new engine for each call, so nothing is remembered in memory between two checks
  // except the shared stop signal. What a later call knows, it has read back from disk or from the
  // environment.
  std::unique_ptr<UpdateEngine> engine() {
    auto d = Distribution::create(root_, server_->loopback_url(), "development",
                                  testing::feed_signer_pin(), stop_);
    return std::make_unique<UpdateEngine>(
        std::move(d.value()), [this](const std::string& stage, const std::string& component,
                                     std::int64_t bytes, std::int64_t total, double) {
          // Flattens an event to "stage|component|bytes/total", so a test can compare a whole
          // event as one string.
          progress_.push_back(stage + "|" + component + "|" + std::to_string(bytes) + "/" +
                              std::to_string(total));
          return success();
        });
  }
  Result<std::string> check(const std::string& action, UpdateOptions prefs = {},
                            bool unmetered = true) {
    // The connection's cost is a fixed answer here, so the result doesn't depend on the network of
    // the machine that runs the test.
    auto e = engine();
    return Check(*e, action, prefs, [unmetered] { return unmetered; });
  }
  // Installs the feed's current runtime, as a first workspace start does.
  void install_runtime() {
    // A failed assertion in this helper returns from the helper only; the calling test carries on
    // and fails at its next expectation.
    auto e = engine();
    Slots::Hooks hooks;
    hooks.progress = [](auto&&...) { return success(); };
    Slots slots(e->distribution(), hooks);
    ASSERT_TRUE(slots.Prepare(false, nullptr).ok());
  }
  // The feed's catalog with a rebuilt portal (same archive, next sequence).
  void publish_next_portal() {
    // Works on a copy of the current catalog and raises the portal from sequence 1 to 2. The
    // archive and its digest stay the same, so the new build can be staged without fetching the
    // archive again.
    Json next = feed_.catalog;
    for (auto& c : next["components"])
      if (c["name"] == "portal") c["sequence"] = 2;
    feed_.publish(next);
  }
  // Counts the requests whose path contains the text anywhere, not just at its end. That is why
  // "desktop-" finds "desktop-" followed by a digest.
  int requests_for(const std::string& suffix) {
    int n = 0;
    for (const auto& r : server_->requests())
      if (r["path"].get<std::string>().find(suffix) != std::string::npos) ++n;
    return n;
  }
  // Lists finished downloads only: runtime archives ending in ".zip", and desktop installers,
  // whose whole name is a 64-digit upper-case digest. A ".partial" file is longer than 64
  // characters and the JSON files match neither form, so they don't count.
  std::vector<fs::path> payloads() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(update_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".zip") || (name.size() == 64 && is_upper_sha256(name)))
        out.push_back(entry.path().filename());
    }
    return out;
  }

  fs::path base_, root_;
  testing::TestFeedFolder feed_;
  std::unique_ptr<testing::FeedServer> server_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  // Grows over all the engines of one test, so its last entry belongs to the most recent check
  // that reported progress.
  std::vector<std::string> progress_;
};

TEST_F(UpdateCentre, NothingInstalledAndNoDesktopReleaseIsUpToDateWithTheOfferRecorded) {
  auto result = check("check");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, kUpToDate);
  // The offer is kept as the feed's receipt byte for byte, which lets later tests write a receipt
  // into this folder themselves and have it read as a genuine one.
  EXPECT_EQ(read_file(update_dir() / "last-offer.json"), feed_.receipt());
  const std::string summary = read_file(update_dir() / "last-check.txt");
  EXPECT_TRUE(summary.starts_with(std::string("Installed Desktop ") + kRunningDesktop +
                                  "\r\n\r\nNo updates available\r\n\r\nLast successful check: "))
      << summary;
  // A plain check records what was offered but stages nothing.
  EXPECT_FALSE(fs::exists(update_dir() / "staged.json"));
}

TEST_F(UpdateCentre, AutomaticChecksFollowThePreferencesAndTheConnection) {
  testing::publish_desktop_release(feed_, kNextDesktop,
                                   testing::identity_elf(kProductName, kNextDesktop));
  const std::string available = std::string(kUpdatesAvailablePrefix) + "Desktop " + kNextDesktop;
  struct Case {
    const char* name;
    UpdateOptions prefs;
    bool unmetered;
    std::string result;
    bool contacts_feed;
    bool stages;
  };
  // The three preferences are check, download and notify, in that order. Each of the first three
  // cases closes one gate: no check at all, no download by preference, no download because of the
  // connection. Only the last case passes them all and stages the release.
  const Case cases[] = {
      {"checks off", {false, true, true}, true, kChecksOff, false, false},
      {"downloads off", {true, false, true}, true, available, true, false},
      {"metered connection", {true, true, true}, false, available, true, false},
      {"unmetered with downloads", {true, true, true}, true, kDesktopReady, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Staged files and the last offer of the previous case would otherwise decide the result of
    // this one. The folder is made again at once because payloads() needs it.
    fs::remove_all(update_dir());
    fs::create_directories(update_dir());
    // Requests left over from an earlier case would satisfy the contacts_feed comparison below.
    server_->control("forget");
    auto result = check("auto", c.prefs, c.unmetered);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, c.result);
    // Both sides are compared as truth values, so a case that must stay off the feed fails on a
    // single manifest request, while the others may make as many as they need.
    EXPECT_EQ(requests_for("manifest.json") > 0, c.contacts_feed);
    EXPECT_EQ(fs::exists(update_dir() / "last-offer.json"), c.contacts_feed);
    EXPECT_EQ(fs::exists(update_dir() / "staged.json"), c.stages);
    EXPECT_EQ(payloads().size(), c.stages ? 1u : 0u);
  }
  // The window's own check still contacts the feed with automatic checks off.
  auto manual = check("check", {false, false, true});
  ASSERT_TRUE(manual.ok());
  EXPECT_EQ(*manual, kDesktopReady);  // staged by the last case, nothing downloaded again
}

TEST_F(UpdateCentre, ADownloadedDesktopReleaseIsReadyAndAStagedOneIsNotDownloadedAgain) {
  // The 70000 makes the installer large enough for its size to be shown with a thousands separator
  // in the summary.
  const std::string installer = testing::identity_elf(kProductName, kNextDesktop, 70000);
  testing::publish_desktop_release(feed_, kNextDesktop, installer);
  auto result = check("download");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, kDesktopReady);
  EXPECT_EQ(read_file(update_dir() / "staged.json"), feed_.receipt());
  // The digest from the catalog is also the file name of the staged installer, without an
  // extension.
  const std::string digest = feed_.catalog["application"]["sha256"];
  EXPECT_EQ(read_file(update_dir() / (digest)), installer);
  // The closing event carries the full size as both bytes and total, so a progress display ends at
  // complete.
  EXPECT_EQ(progress_.back(), "Verified|Desktop|" + std::to_string(installer.size()) + "/" +
                                  std::to_string(installer.size()));
  const std::string summary = read_file(update_dir() / "last-check.txt");
  // Only "70," is compared, because the headers and the note add some bytes to the 70000 and the
  // last three digits aren't fixed.
  EXPECT_NE(summary.find("Available updates\r\nDesktop " + std::string(kNextDesktop) + "   70,"),
            std::string::npos)
      << summary;
  // A later plain check finds it staged and complete.
  const int downloads = requests_for("desktop-");
  auto again = check("check");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, kDesktopReady);
  // An unchanged count proves that the second check recognised the staged file and didn't fetch it
  // again.
  EXPECT_EQ(requests_for("desktop-"), downloads);
  // A release equal to the running desktop is no change.
  ::setenv("QX_DESKTOP_VERSION", kNextDesktop, 1);
  // The staged catalog still names this release, but the running desktop now has the same version,
  // so neither the feed nor the staged file counts as an update.
  auto same = check("check");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, kUpToDate);
}

TEST_F(UpdateCentre, RefusedReleasesLeaveNothingStaged) {
  // The publish function breaks one thing in the release, and the error names the check that has
  // to catch it.
  struct Case {
    const char* name;
    std::function<void(testing::TestFeedFolder&)> publish;
    std::string error;
    bool offer_written;  // the refusal came after the catalog itself was accepted
  };
  const Case cases[] = {
      {"installer of another product",
       [](auto& feed) {
         // Catalog, signature and digest all agree here, so only the product name in the
         // installer's own note can give it away.
         testing::publish_desktop_release(feed, kNextDesktop,
                                          testing::identity_elf("Other Program", kNextDesktop));
       },
       kInstallerIdentityMismatch, true},
      {"installer of another version",
       [](auto& feed) {
         // The catalog promises 2.1.9 while the note says 2.1.10. The versions have to be equal; a
         // newer one in the installer is refused as well.
         testing::publish_desktop_release(feed, kNextDesktop,
                                          testing::identity_elf(kProductName, "2.1.10-alpha.1"));
       },
       kInstallerIdentityMismatch, true},
      {"installer tampered on the feed",
       [](auto& feed) {
         testing::publish_desktop_release(feed, kNextDesktop,
                                          testing::identity_elf(kProductName, kNextDesktop, 1000));
         // The digest is taken after publishing, since the served file is named after the content
         // as it was before the change below.
         const std::string digest = feed.catalog["application"]["sha256"];
         const fs::path served = feed.dir / ("desktop-" + digest);
         std::string bytes = read_file(served);
         bytes[300] ^= 1;  // in the padding: same size, same identity, other digest
         write_file(served, bytes);
       },
       kDownloadCorrupt, true},
      {"catalog of another signer",
       [](auto& feed) {
         // The signature is checked before the offer is recorded. That is why this is the one case
         // that expects no last-offer.json.
         testing::publish_desktop_release(
             feed, kNextDesktop, testing::identity_elf(kProductName, kNextDesktop), "other");
       },
       kUntrustedSignature, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the offer recorded by the previous case would still be there and hide whether
    // this case wrote one.
    fs::remove_all(update_dir());
    fs::create_directories(update_dir());
    c.publish(feed_);
    auto result = check("download");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(fs::exists(update_dir() / "staged.json"));
    // A refused installer must not stay behind under its final name, where a later check could
    // take it for a finished download.
    EXPECT_TRUE(payloads().empty());
    EXPECT_EQ(fs::exists(update_dir() / "last-offer.json"), c.offer_written);
  }
}

TEST_F(UpdateCentre, AFeedRolledBackBelowTheLastOfferIsRefused) {
  // Receipt and catalog are saved before the portal moves from sequence 1 to 2; they serve below
  // as the rolled-back feed and as the outdated staged file.
  const std::string first = feed_.receipt();
  const Json older = feed_.catalog;
  publish_next_portal();
  ASSERT_TRUE(check("check").ok());
  const std::string offer = read_file(update_dir() / "last-offer.json");
  EXPECT_NE(offer, first);
  feed_.publish(older);
  auto rolled_back = check("download");
  ASSERT_FALSE(rolled_back.ok());
  EXPECT_EQ(rolled_back.error(), kComponentDowngrade);
  // The refused catalog must not replace the recorded offer. If it did, sequence 1 would become
  // the new measure and the same old feed would pass at the next check.
  EXPECT_EQ(read_file(update_dir() / "last-offer.json"), offer);
  EXPECT_FALSE(fs::exists(update_dir() / "staged.json"));
  // A staged catalog older than the last offer is not approved either.
  write_file(update_dir() / "staged.json", first);
  // The staged receipt is properly signed, but its portal has sequence 1 and the last offer has 2,
  // so approval fails on the age and not on the signature.
  auto candidate = engine()->ApprovedCandidate();
  ASSERT_FALSE(candidate.ok());
  EXPECT_EQ(candidate.error(), kComponentDowngrade);
}

TEST_F(UpdateCentre, ARuntimeUpdateIsStagedFromTheCacheAndActivated) {
  install_runtime();
  // Read before the next build is published, so it can show later that activation really replaced
  // the accepted catalog.
  const std::string installed_receipt = read_file(accepted());
  publish_next_portal();
  const std::string portal_version = feed_.component("portal")["version"];
  auto offered = check("check");
  ASSERT_TRUE(offered.ok()) << offered.error();
  EXPECT_EQ(*offered, std::string(kUpdatesAvailablePrefix) + "portal " + portal_version);
  EXPECT_NE(read_file(update_dir() / "last-check.txt").find("Installed runtime: postgres "),
            std::string::npos);

  // Installing the runtime has already fetched the archives, so the count is taken here and
  // compared after staging.
  const int archives = requests_for(".zip");
  auto staged = check("download");
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(*staged, kRuntimeReady);
  EXPECT_EQ(requests_for(".zip"), archives);  // copied from the verified download cache

  auto e = engine();
  // Readiness is a yes or no when nothing is wrong: true here, with everything staged, and false
  // after activation. States that block an activation come back as errors instead.
  auto ready = e->RuntimeReady(true);
  ASSERT_TRUE(ready.ok()) << ready.error();
  EXPECT_TRUE(*ready);
  ASSERT_TRUE(e->Activate().ok());
  // The accepted catalog is what names the installed runtime; once it equals the feed's receipt,
  // the update has taken effect.
  EXPECT_EQ(read_file(accepted()), feed_.receipt());
  EXPECT_NE(read_file(accepted()), installed_receipt);
  // A slot's folder is named by sequence and the first 16 digits of the digest. Sequence 2 with
  // the unchanged digest gives "v2-" plus the same digits as the "v1-" slot, so the new build gets
  // a folder beside the old one.
  EXPECT_TRUE(
      fs::exists(root_ / "Runtime" / "development" / "portal" /
                 ("v2-" + feed_.component("portal")["sha256"].get<std::string>().substr(0, 16))));
  // The staged catalog now equals the accepted one, so there is nothing left to activate, and that
  // isn't an error.
  auto after = e->RuntimeReady(true);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(*after);
  auto now = check("check");
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, kUpToDate);
}

TEST_F(UpdateCentre, RuntimeActivationWaitsForItsDownloadItsDesktopAndTheTrial) {
  // Nothing installed: there is nothing to activate.
  auto nothing = engine()->Activate();
  // With an empty root there is no installed runtime to compare with, so activation is refused
  // before any staged file matters.
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), kNoRuntime);

  install_runtime();
  publish_next_portal();
  ASSERT_TRUE(check("check").ok());
  // Writing the receipt by hand produces the state of an interrupted download: the catalog is
  // staged but the portal's archive isn't in the folder.
  write_file(update_dir() / "staged.json", feed_.receipt());  // staged, payload missing
  auto incomplete = engine()->RuntimeReady(true);
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error(), kResumeDownload);
  // The same state that is an error for RuntimeReady is a success without a value here. Opening a
  // workspace goes on with the installed runtime and isn't stopped by an update that can't be
  // applied yet.
  auto on_open = engine()->ApplyStagedRuntimeOnOpen();
  ASSERT_TRUE(on_open.ok());
  EXPECT_FALSE(on_open->has_value());

  // With a local trial the ready runtime waits for the window's maintenance action.
  fs::create_directories(root_ / "Workspaces" / "0123456789abcdef0123456789abcdef");
  // The download itself succeeds and the runtime is staged. Only the sentence changes, because a
  // folder under Workspaces counts as a local trial.
  auto trial = check("download");
  ASSERT_TRUE(trial.ok()) << trial.error();
  EXPECT_EQ(*trial, kTrialMaintenance);
  auto trial_open = engine()->ApplyStagedRuntimeOnOpen();
  ASSERT_TRUE(trial_open.ok());
  EXPECT_FALSE(trial_open->has_value());
  // The trial has to go before the next steps, or it would be the reason for their deferral too.
  fs::remove_all(root_ / "Workspaces");

  // A busy update folder defers it.
  {
    // The lease is held until the end of this block and released by its destructor; the steps
    // after the block need the folder free again.
    auto held = DownloadLease(update_dir());
    ASSERT_TRUE(held.ok());
    auto busy = engine()->ApplyStagedRuntimeOnOpen();
    ASSERT_TRUE(busy.ok());
    EXPECT_FALSE(busy->has_value());
    // Even the process that already holds the lease is refused a second one, so two operations
    // inside one process exclude each other as well.
    auto second = DownloadLease(update_dir());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), kUpdateInUse);
  }

  // A newer desktop in the same staged catalog goes first.
  testing::publish_desktop_release(feed_, kNextDesktop,
                                   testing::identity_elf(kProductName, kNextDesktop));
  // Stages one catalog that holds both the new portal and the new desktop, the situation in which
  // the order of the two updates matters.
  ASSERT_TRUE(check("download").ok());
  auto desktop_first = engine()->RuntimeReady(true);
  ASSERT_FALSE(desktop_first.ok());
  EXPECT_EQ(desktop_first.error(), kInstallDesktopFirst);
  auto deferred = engine()->ApplyStagedRuntimeOnOpen();
  ASSERT_TRUE(deferred.ok());
  EXPECT_FALSE(deferred->has_value());

  // Once that desktop runs, the workspace opening activates the runtime.
  ::setenv("QX_DESKTOP_VERSION", kNextDesktop, 1);
  // Nothing was staged again since the deferral. Only the running version changed, which removes
  // the one obstacle, and the value in the result reports that the runtime was activated.
  auto applied = engine()->ApplyStagedRuntimeOnOpen();
  ASSERT_TRUE(applied.ok()) << applied.error();
  ASSERT_TRUE(applied->has_value());
  EXPECT_EQ(read_file(accepted()), feed_.receipt());
}

TEST_F(UpdateCentre, RepairStagesOnlyAComponentWhoseSlotWasAltered) {
  install_runtime();
  // Repair on an undamaged runtime must find nothing to do, otherwise the later result wouldn't
  // prove that the altered file was the cause.
  auto intact = check("repair");
  ASSERT_TRUE(intact.ok()) << intact.error();
  EXPECT_EQ(*intact, kUpToDate);
  const fs::path portal = root_ / "Runtime" / "development" / "portal";
  // The slot is found by its "v1-" prefix, which leaves out anything else the portal's folder may
  // hold.
  fs::path slot;
  for (const auto& entry : fs::directory_iterator(portal))
    if (entry.path().filename().string().starts_with("v1-")) slot = entry.path();
  ASSERT_FALSE(slot.empty());
  for (const auto& entry : fs::recursive_directory_iterator(slot))
    if (entry.is_regular_file()) {
      // Adds write permission first, in case the slot's files are read-only, in which case the
      // rewrite would fail without a message.
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
      write_file(entry.path(), "altered");
      // One altered file is enough, and the walk ends before it goes on through a folder that was
      // just changed.
      break;
    }
  auto repaired = check("repair");
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ(*repaired, kRuntimeReady);
  // Exactly one payload shows that the components with intact slots weren't staged along with the
  // damaged one.
  ASSERT_EQ(payloads().size(), 1u);
  EXPECT_EQ(payloads()[0].string(),
            feed_.component("portal")["sha256"].get<std::string>() + ".zip");
}

TEST_F(UpdateCentre, UnknownOperationsAndUnreadablePreferencesAreRefused) {
  auto unknown = check("install");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), kUnknownOperation);
  // The operation's name is checked before the feed is contacted, so a mistyped one costs no
  // request.
  EXPECT_EQ(requests_for("manifest.json"), 0);
}

// ---- The desktop self-update with real installer processes

// The running desktop is older than this build; the feed offers an installer of this build.
class SelfUpdate : public UpdateCentre {
 protected:
  // Builds on the base fixture, then gives the desktop a data folder inside the test's own folder,
  // so that an installation ends up there and is removed with it.
  void SetUp() override {
    UpdateCentre::SetUp();
    data_ = base_ / "data";
    fs::create_directories(data_);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    ::unsetenv("QX_SCRIPTED_INSTALLER_MS");
    ::unsetenv("QX_SCRIPTED_INSTALLER_EXIT");
    // A sleep of 300 seconds outlasts the test, so the process ends during a test only when
    // something terminates it.
    desktop_ =
        std::make_unique<testing::ChildProcess>("/bin/sleep", std::vector<std::string>{"300"});
    // The engine waits on a process descriptor and not on a process number, which the system could
    // give to another process after the desktop has ended. A failed call gives -1, which the next
    // line catches.
    desktop_fd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, desktop_->pid(), 0)));
    ASSERT_TRUE(desktop_fd_.valid());
    SetViewProgress(
        [this](const std::string& stage, const std::string&, std::int64_t, std::int64_t) {
          // The same lock guards the reading side in shown(), so stages can be recorded from
          // another thread than the test's.
          std::lock_guard lock(shown_lock_);
          shown_.push_back(stage);
        });
  }
  void TearDown() override {
    // The callback holds a pointer to this fixture and has to be taken away before the fixture is
    // destroyed.
    SetViewProgress(nullptr);
    desktop_.reset();
    UpdateCentre::TearDown();
  }
  // The installer of the next build: the installer program carrying the stand-in desktop.
  static std::string next_installer() {
    // Installer and carried desktop both get the next version in their notes. The first is checked
    // before the installer runs, the second after it, when the installed program has to confirm
    // the version.
    return qx::installer::Pack(testing::with_identity(QX_INSTALLER_STUB, kNextDesktop),
                               testing::with_identity(QX_REOPEN_PROBE, kNextDesktop));
  }
  // Publishes `installer` as the next build's desktop release and stages it.
  void stage(const std::string& installer) {
    // Publishing changes feed_, and payload() reads the digest from there, so the path it returns
    // belongs to the release published last.
    testing::publish_desktop_release(feed_, kNextDesktop, installer);
    auto staged = check("download");
    ASSERT_TRUE(staged.ok()) << staged.error();
    ASSERT_EQ(*staged, kDesktopReady);
  }
  fs::path payload() const {
    return update_dir() / feed_.catalog["application"]["sha256"].get<std::string>();
  }
  // The installer chooses this place from XDG_DATA_HOME, which SetUp points at data_.
  fs::path installed() const {
    return data_ / "Programs" / "Quillmar School Desktop" / "QuillmarSchoolDesktop";
  }
  // The desktop's quit path: asked to close, it ends.
  Status install(SelfUpdateOptions options = {}) {
    // Reset for each installation, since one test runs several and each must show for itself
    // whether the desktop was asked.
    asked_to_close_ = false;
    return engine()->InstallAfterDesktopExit(
        desktop_fd_,
        [this] {
          asked_to_close_ = true;
          // Ending the process is what lets the engine's wait on desktop_fd_ finish; without it
          // the installation would stay at the closing stage until its limit.
          desktop_->terminate();
        },
        options);
  }
  // The new desktop is a process of its own and starts at its own pace, so its marker file is
  // looked for every 20 ms until the limit.
  bool reopened(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(data_ / "desktop-started")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(shown_lock_);
    return shown_;
  }

  fs::path data_;
  std::unique_ptr<testing::ChildProcess> desktop_;
  UniqueFd desktop_fd_;
  bool asked_to_close_ = false;
  std::mutex shown_lock_;
  std::vector<std::string> shown_;
};

TEST_F(SelfUpdate, InstallsTheVerifiedBuildConfirmsItsVersionAndReopensIt) {
  const std::string installer = next_installer();
  stage(installer);
  auto installed_ok = install();
  ASSERT_TRUE(installed_ok.ok()) << installed_ok.error();
  EXPECT_TRUE(asked_to_close_);
  // A negative value means that a signal ended the process: the desktop went because of the close
  // request and not on its own.
  EXPECT_EQ(desktop_->wait(1s), -SIGTERM);
  // The carried program is what was installed, and its note names the offered version.
  EXPECT_EQ(read_file(installed()), *qx::installer::CarriedProgram(installer));
  UniqueFd fd(::open(installed().c_str(), O_RDONLY | O_CLOEXEC));
  auto note = ReadIdentityNote(fd.get());
  ASSERT_TRUE(note.ok());
  EXPECT_EQ((*note)["ProductVersion"], kNextDesktop);
  EXPECT_TRUE(reopened());
  // The whole list is compared, so both the order and the absence of other stages are fixed:
  // closing is shown first, installing only after the desktop has gone.
  EXPECT_EQ(shown(), (std::vector<std::string>{kClosingDesktopStage, kInstallingUpdateStage}));
  // The workspace lock is free again and the staged files stay for nobody's harm.
  EXPECT_TRUE(WorkspaceLease(root_).ok());
  EXPECT_TRUE(fs::exists(update_dir() / "staged.json"));
}

TEST_F(SelfUpdate, RefusedInstallersInstallNothing) {
  const std::string installer = next_installer();
  // A different program with the right identity in its note. The identity check would accept it,
  // so these cases can be refused only by comparing the file or its digest.
  const std::string other = testing::with_identity(QX_SCRIPTED_INSTALLER, kNextDesktop);
  // Some cases publish something else, so the original catalog is kept to start each case from the
  // same feed.
  const Json published = feed_.catalog;
  // Separates changes made before verification from those made between verification and the start
  // of the installer. The first must be refused while the desktop still runs, the second after it
  // has been closed.
  struct Case {
    const char* name;
    std::function<void()> before;  // after staging
    std::function<void()> after_verification;
    std::string error;
    bool desktop_asked;
  };
  // Flips one byte, so the content differs whatever the byte was.
  auto overwrite = [](const fs::path& file, std::size_t at) {
    // Changes the content while inode and size stay the same, which leaves the digest and the
    // file's times to reveal it.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    char byte = 0;
    ASSERT_EQ(::pread(fd.get(), &byte, 1, static_cast<off_t>(at)), 1);
    // The complement differs from any byte, 0x00 becoming 0xFF for example; writing a fixed value
    // could happen to change nothing.
    byte = static_cast<char>(~byte);
    ASSERT_EQ(::pwrite(fd.get(), &byte, 1, static_cast<off_t>(at)), 1);
  };
  const Case cases[] = {
      {"installer changed in place after staging",
       [&] { overwrite(this->payload(), installer.size() / 2); }, nullptr, kInstallerVerifyFailed,
       false},
      {"installer replaced after staging",
       [&] {
         write_file(this->payload().string() + ".other", other);
         // The rename puts another inode under the verified name in one step, as a program
         // replacing the file would.
         fs::rename(this->payload().string() + ".other", this->payload());
       },
       nullptr, kInstallerVerifyFailed, false},
      {"installer replaced after verification", nullptr,
       [&] {
         // Another program, carrying the same identity, under the verified name.
         write_file(this->payload().string() + ".other", other);
         // The descriptor held by the engine still points to the verified file, so looking at that
         // alone would show no change. The look at the path finds another inode and stops the
         // installation.
         fs::rename(this->payload().string() + ".other", this->payload());
       },
       kInstallerVerifyFailed, true},
      {"installer changed in place after verification", nullptr,
       [&] { overwrite(this->payload(), installer.size() / 2); }, kInstallerVerifyFailed, true},
      {"staged catalog of another signer",
       [this] {
         // The content of the catalog stays as it was and only the signer changes, so the refusal
         // can come from nothing but the signature.
         this->feed_.publish(this->feed_.catalog, {"other"});
         write_file(this->update_dir() / "staged.json", this->feed_.receipt());
       },
       nullptr, kUntrustedSignature, false},
      {"staged catalog older than the last offer",
       [this] {
         const std::string staged = read_file(this->update_dir() / "staged.json");
         this->publish_next_portal();
         // Records portal sequence 2 as the last offer while the staged catalog still has 1, which
         // makes a correctly signed catalog too old to install.
         write_file(this->update_dir() / "last-offer.json", this->feed_.receipt());
         write_file(this->update_dir() / "staged.json", staged);
       },
       nullptr, kComponentDowngrade, false},
      {"staged catalog without a newer desktop",
       [] { ::setenv("QX_DESKTOP_VERSION", kNextDesktop, 1); }, nullptr, kNoDesktopRelease, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may have replaced the payload, staged.json or the last offer, and stage() would then
    // start from damaged files.
    fs::remove_all(update_dir());
    fs::create_directories(update_dir());
    ::setenv("QX_DESKTOP_VERSION", kRunningDesktop, 1);
    feed_.publish(published);
    stage(installer);
    if (c.before) c.before();
    // An earlier case may have ended its desktop, so each case gets a live one; the descriptor is
    // renewed below because the old one refers to the old process.
    desktop_ =
        std::make_unique<testing::ChildProcess>("/bin/sleep", std::vector<std::string>{"300"});
    desktop_fd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, desktop_->pid(), 0)));
    SelfUpdateOptions options;
    // The hook runs after the sealed copy was verified and the desktop has closed, right before
    // the file on disk is compared once more.
    if (c.after_verification) options.before_run = [&] { c.after_verification(); };
    auto refused = install(options);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(asked_to_close_, c.desktop_asked);
    EXPECT_EQ(desktop_->wait(0ms).has_value(), c.desktop_asked);  // ended only when asked
    // No refusal may leave a program behind, including those that come after the desktop was
    // closed.
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_FALSE(reopened(0ms));
  }
}

TEST_F(SelfUpdate, AnInstallerThatFailsOrHangsLeavesTheDesktopClosedAndBlocksASecond) {
  // Staged once for the whole test: a failed installation leaves the staged release in place, so
  // the next attempt can use it.
  stage(testing::with_identity(QX_SCRIPTED_INSTALLER, kNextDesktop));
  struct Case {
    const char* name;
    const char* exit_code;
    std::string error;
  };
  // The first case is decided by the exit code alone. In the second the code is 0, but no
  // installed desktop can be found to name the new version, so success isn't taken from the exit
  // code.
  const Case cases[] = {
      {"installer ends with a failure code", "7",
       std::string(kSetupDidNotFinishPrefix) + "7" + kSetupDidNotFinishSuffix},
      {"installer ends well but installs nothing", "0", kSetupNotConfirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("QX_SCRIPTED_INSTALLER_EXIT", c.exit_code, 1);
    desktop_ =
        std::make_unique<testing::ChildProcess>("/bin/sleep", std::vector<std::string>{"300"});
    desktop_fd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, desktop_->pid(), 0)));
    auto failed = install();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_TRUE(asked_to_close_);
    EXPECT_FALSE(reopened(0ms));
  }

  // An installer past its time limit keeps the workspace lock until it ends.
  ::setenv("QX_SCRIPTED_INSTALLER_EXIT", "0", 1);
  ::setenv("QX_SCRIPTED_INSTALLER_MS", "3000", 1);
  SelfUpdateOptions quick;
  // With 300 ms against an installer that runs for 3000 ms, the wait ends first and the run is
  // reported as unfinished.
  quick.installer_limit = 300ms;
  desktop_ = std::make_unique<testing::ChildProcess>("/bin/sleep", std::vector<std::string>{"300"});
  desktop_fd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, desktop_->pid(), 0)));
  const auto started = std::chrono::steady_clock::now();
  auto hanging = install(quick);
  ASSERT_FALSE(hanging.ok());
  EXPECT_EQ(hanging.error(), kSetupStillRunning);
  // The installer alone takes 3000 ms, so ending within 2500 ms proves that the call returned at
  // its limit and didn't wait for the installer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  // The engine's own hold on the lock ended when the call returned. The lock is still taken
  // because the installer inherited the descriptor, and it stays so as long as that process has it
  // open.
  auto workspace = WorkspaceLease(root_);
  ASSERT_FALSE(workspace.ok());
  EXPECT_EQ(workspace.error(), kWorkspaceInUse);
  // A second installation is refused while the first installer runs.
  desktop_ = std::make_unique<testing::ChildProcess>("/bin/sleep", std::vector<std::string>{"300"});
  desktop_fd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, desktop_->pid(), 0)));
  // This attempt gets through verification and closes its desktop as well; it is the workspace
  // lock, taken right before the installer would start, that stops it.
  auto second = install(quick);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kWorkspaceInUse);
  // Once it has ended, the lock is free.
  bool freed = false;
  // Up to 100 tries 100 ms apart give the installer about 10 seconds to end. A lease gained in the
  // loop is released again at the end of its line.
  for (int i = 0; i < 100 && !freed; ++i) {
    freed = WorkspaceLease(root_).ok();
    if (!freed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(freed);
}

// Descriptors of the helper that are not close-on-exec, as a library might leave them open:
// none of them may reach a program the helper starts.
struct StrayDescriptors {
  // Opened without O_CLOEXEC on purpose, so an exec that didn't close other descriptors would pass
  // it on. The pipe's ends below are the same.
  UniqueFd null_fd{::open("/dev/null", O_RDONLY)};
  UniqueFd pipe_read, pipe_write;
  StrayDescriptors() {
    int ends[2] = {-1, -1};
    if (::pipe(ends) == 0) {
      pipe_read = UniqueFd(ends[0]);
      pipe_write = UniqueFd(ends[1]);
    }
  }
  // The tests check this first, because without open strays a clean listing would prove nothing.
  bool ok() const { return null_fd.valid() && pipe_read.valid() && pipe_write.valid(); }
};

// The descriptor numbers of a listing written by a stand-in (testing/descriptor_listing.h),
// each with its target.
std::map<int, std::string> listed(const std::string& listing) {
  // The line "3 /tmp/active.lock" becomes entry 3 with "/tmp/active.lock". Only the first space
  // separates, so a target may contain spaces, and a line without one is skipped.
  std::map<int, std::string> out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) out[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  return out;
}

// A map is ordered by key, so the numbers come out ascending and can be compared with a written
// list.
std::vector<int> numbers(const std::map<int, std::string>& fds) {
  std::vector<int> out;
  for (const auto& [fd, target] : fds) out.push_back(fd);
  return out;
}

TEST_F(SelfUpdate, TheInstallerInheritsItsStandardStreamsAndTheWorkspaceLockOnly) {
  stage(testing::with_identity(QX_SCRIPTED_INSTALLER, kNextDesktop));
  const fs::path listing = base_ / "installer-descriptors";
  ::setenv("QX_SCRIPTED_INSTALLER_DESCRIPTORS", listing.c_str(), 1);
  StrayDescriptors strays;
  ASSERT_TRUE(strays.ok());
  auto ended = install();
  ::unsetenv("QX_SCRIPTED_INSTALLER_DESCRIPTORS");
  ASSERT_FALSE(ended.ok());
  // This failure is expected: the scripted installer installs nothing and only writes its listing.
  // The error shows that it ran to its end with code 0.
  EXPECT_EQ(ended.error(), kSetupNotConfirmed);
  const auto fds = listed(read_file(listing));
  // The exact list is compared, so one descriptor too many fails as surely as a missing one.
  ASSERT_EQ(numbers(fds), (std::vector<int>{0, 1, 2, 3})) << read_file(listing);
  for (int fd : {0, 1, 2}) EXPECT_EQ(fds.at(fd), "/dev/null");
  // Descriptor 3 is the workspace lock itself, which keeps the workspace taken for as long as the
  // installer lives.
  EXPECT_EQ(fds.at(3), (root_ / "active.lock").string());
}

TEST_F(SelfUpdate, TheReopenedDesktopInheritsItsStandardStreamsOnly) {
  stage(next_installer());
  StrayDescriptors strays;
  ASSERT_TRUE(strays.ok());
  auto installed_ok = install();
  ASSERT_TRUE(installed_ok.ok()) << installed_ok.error();
  // The desktop's listing is read only after its start marker has appeared.
  ASSERT_TRUE(reopened());
  const std::string listing = read_file(data_ / "desktop-descriptors");
  const auto fds = listed(listing);
  // There is no descriptor 3 here: the engine gives up the workspace lock before it reopens the
  // desktop, which could otherwise keep its own workspaces locked.
  ASSERT_EQ(numbers(fds), (std::vector<int>{0, 1, 2})) << listing;
  // Nobody reads what the helper's own output carried: the new desktop writes nothing there.
  for (int fd : {0, 1}) EXPECT_EQ(fds.at(fd), "/dev/null") << listing;
}

// ---- The helper program's update operations

class UpdateOperations : public UpdateCentre {
 protected:
  // Runs one operation as the separate helper program. The version travels in the environment
  // passed to it, and the environment list is taken by value so that it can be added to here.
  std::unique_ptr<testing::HelperRun> start(const std::string& operation,
                                            std::vector<std::string> env = {}) {
    env.push_back(std::string("QX_DESKTOP_VERSION=") + kRunningDesktop);
    return std::make_unique<testing::HelperRun>(
        QX_HELPER_EXE,
        std::vector<std::string>{root_.string(), "development", testing::feed_signer_pin(),
                                 server_->loopback_url(), "update-" + operation},
        std::vector<std::string>{}, env);
  }
};

TEST_F(UpdateOperations, OneResultLineAndASecondOperationFailsAtOnceOnTheLock) {
  {
    // The lease belongs to the test's process, so the helper meets a lock held by another process,
    // as it would with two updates at once.
    auto held = DownloadLease(update_dir());
    ASSERT_TRUE(held.ok());
    auto busy = start("check");
    EXPECT_EQ(busy->all_lines(),
              std::vector<std::string>{R"({"stage":"Attention required","detail":")" +
                                       std::string(kUpdateInUse) + "\"}"});
    // The exit code tells the outcomes apart: 0 for a finished operation, 1 for a refused one and,
    // in the cancel test, 2 for a cancelled one.
    EXPECT_EQ(busy->wait(), 1);
  }
  auto checked = start("check");
  EXPECT_EQ(checked->all_lines(),
            std::vector<std::string>{R"({"stage":"You are up to date","notify":true})"});
  EXPECT_EQ(checked->wait(), 0);

  testing::publish_desktop_release(feed_, kNextDesktop,
                                   testing::identity_elf(kProductName, kNextDesktop));
  // The preference turns up in the result line below as "notify":false, where the check before it,
  // without a file, reported true.
  write_file(update_dir() / "preferences.json", R"({"notify":false})");
  auto downloaded = start("download");
  auto lines = downloaded->all_lines();
  EXPECT_EQ(downloaded->wait(), 0);
  // At least one progress line and the result line; how many progress lines lie between them isn't
  // fixed.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("stage":"Downloading required components","component":"Desktop")"),
            std::string::npos);
  EXPECT_EQ(lines.back(), R"({"stage":")" + std::string(kDesktopReady) + R"(","notify":false})");
}

TEST_F(UpdateOperations, AnAutomaticCheckWithoutAnAnsweringNetworkManagerDoesNotDownload) {
  testing::publish_desktop_release(feed_, kNextDesktop,
                                   testing::identity_elf(kProductName, kNextDesktop));
  // A system bus that has hung: it takes the connection and never answers.
  testing::SilentSocket silent(base_ / "silent-bus");
  ASSERT_TRUE(silent.listening());
  struct Case {
    const char* name;
    std::string bus;
    std::chrono::seconds within;
  };
  // The first bus refuses the connection at once, the second accepts it and stays silent. Only the
  // second shows that the query has a time limit.
  const Case cases[] = {
      // Room for a busy machine: the query's own limit (8 seconds, connecting included) is
      // measured closely by the network cost test.
      {"no system bus", "unix:path=" + (base_ / "no-bus").string(), 15s},
      {"a system bus that never answers", silent.bus_address(), 20s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto automatic = start("auto", {"DBUS_SYSTEM_BUS_ADDRESS=" + c.bus});
    // Waits 10 seconds longer than the case allows, so a slow check is reported by the time
    // comparison below, and one that never ends is killed and doesn't block the test.
    auto result = automatic->line(c.within + 10s);
    if (!result) {
      automatic->kill();
      FAIL() << "the automatic check never ended";
    }
    // With no answer about the connection the release is reported as available but not fetched,
    // the same result as on a metered connection.
    EXPECT_EQ(*result, R"({"stage":")" + std::string(kUpdatesAvailablePrefix) + "Desktop " +
                           kNextDesktop + R"(","notify":true})");
    EXPECT_EQ(automatic->wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.within);
    EXPECT_TRUE(payloads().empty());
    // The update lock is free for the next check.
    EXPECT_TRUE(DownloadLease(update_dir()).ok());
  }
  // Proves that the helper really connected to the silent bus; otherwise the second case could
  // pass without testing the wait.
  EXPECT_GE(silent.accepted(), 1);
}

TEST_F(UpdateOperations, TheCancelSignalStopsADownloadAndKeepsItsPartialFile) {
  testing::publish_desktop_release(feed_, kNextDesktop,
                                   testing::identity_elf(kProductName, kNextDesktop, 400000));
  const std::string digest = feed_.catalog["application"]["sha256"];
  // The slowed transfer keeps the 400000-byte download running long enough for the signal to
  // arrive in the middle of it.
  server_->fault({{"path", "desktop-" + digest}, {"mode", "drip"}, {"rate", 4096}});
  auto run = start("download");
  auto first = run->line();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("Downloading required components"), std::string::npos) << *first;
  // The first line only says that the download has begun; the pause lets some bytes arrive, so
  // that there is a partial file to keep.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(CancelChannel::Signal(root_));
  std::vector<std::string> rest = run->all_lines();
  EXPECT_EQ(run->wait(), 2);
  ASSERT_FALSE(rest.empty());
  EXPECT_NE(rest.back().find(R"("stage":"Preparation cancelled")"), std::string::npos);
  // The partial file stays under the digest of the release, but without staged.json nothing treats
  // it as ready.
  EXPECT_TRUE(fs::exists(update_dir() / (digest + ".partial")));
  EXPECT_FALSE(fs::exists(update_dir() / "staged.json"));
  EXPECT_FALSE(fs::exists(cancel_channel_path(root_)));
}

// ---- Pieces without a feed

TEST(UpdateOptionsFile, MissingKeysKeepTheirDefaultsAndWrongTypesAreRefused) {
  const fs::path dir = fs::temp_directory_path() / ("qx-prefs-" + random_guid_hex().value());
  fs::create_directories(dir);
  const fs::path file = dir / "preferences.json";
  struct Case {
    const char* text;  // nullptr: no file
    bool ok;
    UpdateOptions expected;
  };
  // A missing file or key means the default true, and an unknown key is ignored. A text in place
  // of a boolean, a list in place of an object and broken JSON are errors, so a damaged file isn't
  // silently read as consent to everything.
  const Case cases[] = {
      {nullptr, true, {true, true, true}},
      {R"({"check":false})", true, {false, true, true}},
      {R"({"download":false,"notify":false,"other":1})", true, {true, false, false}},
      {R"({"check":"no"})", false, {}},
      {"[true]", false, {}},
      {"{not json", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    // Removed first, so the case without a file really has none.
    fs::remove(file);
    if (c.text) write_file(file, c.text);
    auto read = Options(file);
    ASSERT_EQ(read.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*read, c.expected);
    }
  }
  ASSERT_TRUE(WriteOptions(file, {true, false, true}).ok());
  // All three keys are written, including those equal to their defaults, and without spaces.
  EXPECT_EQ(read_file(file), R"({"check":true,"download":false,"notify":true})");
  fs::remove_all(dir);
}

TEST(UpdateSummary, ListsRuntimeChangesNotesAndGroupedSizes) {
  Catalog old;
  // The third value is the sequence, shown to the user as the build number: 3 becomes "(build 3)".
  old.components = std::vector<Package>{{"postgres", "15.4", 3}, {"backend", "1.2.0", 7}};
  Package desktop{"Desktop", "2.2.0", 0, "", 12345678, ""};
  const std::string text = Summary("2.1.8", &old, {desktop}, "Fixes.\nMore fixes.", 0);
  const std::string head =
      "Installed Desktop 2.1.8\r\n"
      "Installed runtime: postgres 15.4 (build 3), backend 1.2.0 (build 7)\r\n"
      "\r\n"
      "Available updates\r\n"
      "Desktop 2.2.0   12,345,678 bytes\r\n"
      "\r\n"
      "Release notes\r\n"
      "Fixes.\nMore fixes.\r\n"
      "\r\n"
      "Last successful check: ";
  // Compared only as far as the label of the last line, since the time that follows it isn't fixed
  // by this test.
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_FALSE(text.ends_with("\r\n"));
  // Notes made of blanks and line breaks count as none, so the heading is left out too. A null
  // catalog stands for no installed runtime.
  EXPECT_EQ(Summary("2.1.8", nullptr, {}, "  \r\n ", 0).find("Release notes"), std::string::npos);
  // 999 and 1000 are the two sides of the first separator.
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1,000");
}

TEST(SelfUpdateSentences, NameTheInstallerTheSameWayEverywhere) {
  // The full sentences are written out here, so a change in one constant or in the joining of
  // prefix, code and suffix shows up as a changed sentence.
  const std::pair<std::string, std::string> sentences[] = {
      {kSetupStillRunning,
       "The installer is still running. Wait for it to finish before retrying."},
      {std::string(kSetupDidNotFinishPrefix) + "3010" + kSetupDidNotFinishSuffix,
       "The installer did not finish (code 3010). You can retry or reopen Desktop."},
      {kSetupNotConfirmed, "The installer did not confirm the new Desktop version."},
      {kReopensAfterInstaller, "Desktop will reopen after the installer finishes."},
  };
  for (const auto& [sentence, expected] : sentences) EXPECT_EQ(sentence, expected);
}

TEST(UpdateCancelChannel, ASignalReachesTheListeningRunOnly) {
  const fs::path root = fs::temp_directory_path() / ("qx-cancel-" + random_guid_hex().value());
  fs::create_directories(root);
  // Without a listener the signal reports false and doesn't wait for one to appear.
  EXPECT_FALSE(CancelChannel::Signal(root));  // nobody listens
  // Atomic because the callback may run on the channel's thread while the test reads the counter.
  std::atomic<int> signals{0};
  {
    auto channel = CancelChannel::Create(root, [&] { ++signals; });
    ASSERT_TRUE(channel.ok()) << channel.error();
    // The channel belongs to one root, so a signal for a folder inside it finds no listener.
    EXPECT_FALSE(CancelChannel::Signal(root / "other"));
    EXPECT_TRUE(CancelChannel::Signal(root));
    // Delivery isn't immediate, so the counter is polled for up to 200 times 10 ms, about 2
    // seconds.
    for (int i = 0; i < 200 && signals == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(signals, 1);
  }
  // The channel was destroyed at the end of the block, which takes its file away and leaves nobody
  // to signal.
  EXPECT_FALSE(CancelChannel::Signal(root));
  EXPECT_FALSE(fs::exists(cancel_channel_path(root)));
  // The name depends on the root's letters, not their case.
  EXPECT_EQ(CancelName("/home/a/Desktop2"), CancelName("/HOME/A/desktop2"));
  // A fixed prefix plus 64 characters, whatever the length of the root, so a deep folder can't
  // make the name too long.
  EXPECT_EQ(CancelName("/x").size(), std::string("QuillmarSchool.Update.").size() + 64);
  fs::remove_all(root);
}

TEST(InstallerIdentity, TheBuiltProgramsNoteIsReadAndOtherFilesHaveNone) {
  UniqueFd helper(::open(QX_HELPER_EXE, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(helper.valid());
  auto note = ReadIdentityNote(helper.get());
  ASSERT_TRUE(note.ok());
  EXPECT_EQ((*note)["ProductName"], kProductName);
  EXPECT_EQ((*note)["ProductVersion"], QX_PROJECT_VERSION);
  EXPECT_EQ(::lseek(helper.get(), 0, SEEK_CUR), 0);  // positioned reads only

  const fs::path other = fs::temp_directory_path() / ("qx-note-" + random_guid_hex().value());
  // A script, an empty file and a program cut off after 100 bytes. The last starts like a real one
  // but ends early, and it too has to give an empty map and not an error.
  for (const std::string& text : {std::string("#!/bin/sh\nexit 0\n"), std::string(),
                                  testing::identity_elf(kProductName, "2.0.0").substr(0, 100)}) {
    write_file(other, text);
    UniqueFd fd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    auto none = ReadIdentityNote(fd.get());
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  }
  fs::remove(other);
}

}  // namespace
}  // namespace qx::helper
