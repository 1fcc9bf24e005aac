// The clean-up against a runtime installed from the signed test feed: what it removes, what it
// keeps, every refusal leaving the disk exactly as it was, and a clean-up killed while it
// deletes, finished by the next one.
#include "helper/slots/runtime_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/random_id.h"
#include "helper/runtime_paths.h"
#include "helper/slots/file_digest.h"
#include "helper/slots/prepare.h"
#include "helper/slots/storage_ops.h"
#include "testing/helper_run.h"
#include "testing/test_feed.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

void flip_byte(const fs::path& p) {
  std::string text = read_file(p);
  text[text.size() / 2] ^= 1;
  write_file(p, text);
}

// Every entry under a folder with what would show a write: size, modification time, inode.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream s;
    s << st.st_size << "/" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << "/" << st.st_ino;
    out[fs::relative(it->path(), root).string()] = s.str();
  }
  return out;
}

std::set<std::string> names(const std::map<std::string, std::string>& snap) {
  std::set<std::string> out;
  for (const auto& [name, _] : snap) out.insert(name);
  return out;
}

std::string fresh_id() {
  return random_guid_hex().value();
}

class RuntimeCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qx-cleanup-" + fresh_id());
    feed_ = testing::build_test_feed(base_ / "feed");
    server_ = std::make_unique<testing::FeedServer>(feed_.dir);
    installed_ = base_ / "installed" / "Desktop2";
    auto slots = prepare(installed_);
    ASSERT_TRUE(slots.ok()) << slots.error();
    // The update folder and its lock exist from the first clean-up on; having them already
    // lets a snapshot show any other write.
    fs::create_directories(update_dir(installed_));
    write_file(update_dir(installed_) / "download.lock", "");
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(base_);
  }

  Distribution distribution(const fs::path& root) {
    return Distribution::create(root, server_->loopback_url(), "development",
                                testing::feed_signer_pin(), stop_)
        .value();
  }
  Result<SlotMap> prepare(const fs::path& root) {
    auto d = distribution(root);
    Slots::Hooks hooks;
    hooks.progress = [](const std::string&, const std::string&, std::int64_t, std::int64_t,
                        double) { return success(); };
    hooks.download_notice = [] { return success(); };
    Slots slots(d, hooks);
    return slots.Prepare(false, nullptr);
  }
  Status clean(const fs::path& root) {
    auto d = distribution(root);
    return CleanUnderUpdateLock(d);
  }
  // A copy of the installed runtime to change and clean.
  fs::path installed_copy() {
    const fs::path root = base_ / ("case-" + fresh_id()) / "Desktop2";
    fs::create_directories(root.parent_path());
    fs::copy(installed_, root, fs::copy_options::recursive);
    return root;
  }
  static fs::path update_dir(const fs::path& root) { return root / "Updates" / "development"; }
  static fs::path cache(const fs::path& root) { return root / "Downloads" / "development"; }
  static fs::path component_folder(const fs::path& root, const std::string& name) {
    return root / "Runtime" / "development" / name;
  }
  std::string slot_name(const std::string& name) {
    const Json c = feed_.component(name);
    return "v" + std::to_string(c["sequence"].get<int>()) + "-" +
           c["sha256"].get<std::string>().substr(0, 16);
  }
  fs::path slot(const fs::path& root, const std::string& name) {
    return component_folder(root, name) / slot_name(name);
  }
  std::string sha(const std::string& name) { return feed_.component(name)["sha256"]; }
  fs::path archive(const fs::path& root, const std::string& name) {
    return cache(root) / (sha(name) + ".zip");
  }
  // What a clean-up must remove: the slots and the archives.
  std::set<std::string> removable(const fs::path& root,
                                  const std::map<std::string, std::string>& snap) {
    std::set<std::string> out;
    for (const auto& [name, _] : snap) {
      const fs::path p = root / name;
      for (const char* c : {"postgres", "backend", "portal"}) {
        const std::string s = fs::relative(slot(root, c), root).string();
        if (name == s || name.starts_with(s + "/")) out.insert(name);
        if (p == archive(root, c)) out.insert(name);
      }
    }
    return out;
  }

  fs::path base_, installed_;
  testing::TestFeedFolder feed_;
  std::unique_ptr<testing::FeedServer> server_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
};

TEST_F(RuntimeCleanup, RemovesExactlyTheSlotsAndArchivesAndAPrepareReinstallsFromTheReceipt) {
  const fs::path root = installed_copy();
  // What stays: receipts, update-centre files, a staged installer, the desktop's own files, a
  // component record; an empty Registered folder and a removed trial do not hold anything back.
  const std::string id = fresh_id();
  write_file(update_dir(root) / "preferences.json", "{}");
  write_file(update_dir(root) / "last-check.txt", "checked");
  write_file(update_dir(root) / (std::string(64, 'A') + ".exe"), "installer");
  write_file(update_dir(root) / (std::string(64, 'B') + ".exe.partial"), "half");
  write_file(update_dir(root) / "staged.json", feed_.receipt());
  write_file(update_dir(root) / "last-offer.json", feed_.receipt());
  fs::copy_file(archive(root, "portal"), update_dir(root) / (sha("portal") + ".zip"));
  write_file(root / "Desktop" / "preferences.json", R"({"tray":true})");
  write_file(component_folder(root, "postgres") / "accepted", "{}");
  fs::create_directories(root / "Registered");
  write_file(root / "Configuration" / "removed-trial", id);
  write_file(root / "Configuration" / "provisional-workspace", id);

  const auto before = snapshot(root);
  std::set<std::string> expected = names(before);
  for (const auto& gone : removable(root, before)) expected.erase(gone);
  expected.erase(fs::relative(update_dir(root) / (sha("portal") + ".zip"), root).string());

  const Status cleaned = clean(root);
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  const auto after = snapshot(root);
  EXPECT_EQ(names(after), expected);
  for (const auto& [name, state] : after) {
    if (fs::is_regular_file(root / name)) {
      EXPECT_EQ(state, before.at(name)) << name;
    }
  }

  // The accepted receipt stays: the next preparation downloads the archives again, but does
  // not ask the feed for its catalog.
  server_->control("forget");
  fs::remove(update_dir(root) / "staged.json");
  auto again = prepare(root);
  ASSERT_TRUE(again.ok()) << again.error();
  std::set<std::string> requested;
  for (const auto& r : server_->requests()) requested.insert(fs::path(r["path"]).filename());
  EXPECT_EQ(requested, (std::set<std::string>{feed_.component("postgres")["url"],
                                              feed_.component("backend")["url"],
                                              feed_.component("portal")["url"]}));
  for (const char* c : {"postgres", "backend", "portal"}) EXPECT_TRUE(fs::exists(slot(root, c)));
}

TEST_F(RuntimeCleanup, WithoutAnAcceptedCatalogOnlyEmptyFoldersMayBeThere) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::string refusal;  // empty: succeeds
  };
  const Case cases[] = {
      {"nothing ever installed", [](const fs::path&) {}, ""},
      {"empty download and runtime folders",
       [](const fs::path& r) {
         fs::create_directories(cache(r));
         fs::create_directories(r / "Runtime" / "development");
       },
       ""},
      {"a partial download",
       [](const fs::path& r) {
         write_file(cache(r) / (std::string(64, 'C') + ".zip.partial"), "x");
       },
       kUnverifiedRetained},
      {"an empty component folder",
       [](const fs::path& r) { fs::create_directories(component_folder(r, "postgres")); },
       kUnverifiedRetained},
  };
  for (const auto& c : cases) {
    const fs::path root = base_ / ("bare-" + fresh_id()) / "Desktop2";
    fs::create_directories(root);
    c.plant(root);
    const auto before = snapshot(root);
    const Status cleaned = clean(root);
    if (c.refusal.empty()) {
      EXPECT_TRUE(cleaned.ok()) << c.what << ": " << cleaned.error();
    } else {
      ASSERT_FALSE(cleaned.ok()) << c.what;
      EXPECT_EQ(cleaned.error(), c.refusal) << c.what;
    }
    // Only the update folder and its lock are new.
    auto after = snapshot(root);
    after.erase("Updates/development/download.lock");
    after.erase("Updates/development");
    after.erase("Updates");
    EXPECT_EQ(names(after), names(before)) << c.what;
  }
}

TEST_F(RuntimeCleanup, EveryRefusalLeavesTheDiskAsItWas) {
  std::optional<HeldLock> held;
  const auto retained = std::string(kRetainedWorkspace);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a registered workspace",
       [](const fs::path& r) { write_file(r / "Registered" / fresh_id() / "identity.json", "{}"); },
       retained},
      {"an empty local trial folder",
       [](const fs::path& r) { fs::create_directories(r / "Workspaces" / fresh_id()); }, retained},
      {"a restore folder holding what no restore makes",
       [](const fs::path& r) { write_file(r / "Recovery" / fresh_id() / "notes.txt", "n"); },
       retained},
      {"a restore folder holding a backup file",
       [](const fs::path& r) {
         write_file(r / "Recovery" / fresh_id() / "backend" / "school.qxbackup", "QXLOCAL1");
       },
       retained},
      {"a restore folder under another name",
       [](const fs::path& r) { fs::create_directories(r / "Recovery" / "older"); }, retained},
      {"a restore folder holding a link",
       [](const fs::path& r) {
         const fs::path cluster = r / "Recovery" / fresh_id() / "cluster";
         fs::create_directories(cluster);
         fs::create_symlink("/etc/hostname", cluster / "PG_VERSION");
       },
       retained},
      {"a maintenance backup",
       [](const fs::path& r) {
         write_file(r / "MaintenanceBackups" / fresh_id() / "before-schema-1-x.qxbackup", "b");
       },
       retained},
      {"a file where the registered folder belongs",
       [](const fs::path& r) { write_file(r / "Registered", ""); }, retained},
      {"a trial that was not removed",
       [](const fs::path& r) {
         write_file(r / "Configuration" / "provisional-workspace", fresh_id());
       },
       retained},
      {"a removal record naming another trial",
       [](const fs::path& r) {
         write_file(r / "Configuration" / "provisional-workspace", fresh_id());
         write_file(r / "Configuration" / "removed-trial", fresh_id());
       },
       retained},
      {"a removed trial with a third file",
       [](const fs::path& r) {
         const std::string id = fresh_id();
         write_file(r / "Configuration" / "provisional-workspace", id);
         write_file(r / "Configuration" / "removed-trial", id);
         write_file(r / "Configuration" / "notes", "");
       },
       retained},
      {"a removal record in upper case",
       [](const fs::path& r) {
         std::string id = fresh_id();
         write_file(r / "Configuration" / "provisional-workspace", id);
         for (char& ch : id) ch = static_cast<char>(std::toupper(ch));
         write_file(r / "Configuration" / "removed-trial", id);
       },
       retained},
      {"a history entry named in lower case",
       [this](const fs::path& r) {
         std::string name = sha256_hex(feed_.receipt());
         for (char& ch : name) ch = static_cast<char>(std::tolower(ch));
         write_file(cache(r) / "History" / (name + ".json"), feed_.receipt());
       },
       kUnrecognisedHistory},
      {"a history entry that is no receipt",
       [](const fs::path& r) {
         write_file(cache(r) / "History" / (std::string(64, 'D') + ".json"), R"(["a"])");
       },
       kInvalidReceipt},
      {"an accepted catalog that is no receipt",
       [](const fs::path& r) { write_file(cache(r) / "catalog.accepted", "[1,2]"); },
       kInvalidReceipt},
      {"one changed byte in a slot",
       [this](const fs::path& r) { flip_byte(slot(r, "portal") / "assets" / "app.js"); },
       kChangedComponent},
      {"an extra file in a slot",
       [this](const fs::path& r) { write_file(slot(r, "backend") / "extra", "x"); },
       kChangedComponent},
      {"a link in a slot",
       [this](const fs::path& r) {
         fs::create_symlink("/etc/hostname", slot(r, "postgres") / "share" / "link");
       },
       kLinkedPath},
      {"one changed byte in a downloaded archive",
       [this](const fs::path& r) { flip_byte(archive(r, "backend")); }, kChangedDownload},
      {"an extraction folder holding a link",
       [](const fs::path& r) {
         const fs::path folder = component_folder(r, "backend") / ("preparing-" + fresh_id());
         fs::create_directories(folder);
         fs::create_symlink("/etc/hostname", folder / "DidadEradavu");
       },
       kLinkedTree},
      {"an extraction folder under another name",
       [](const fs::path& r) {
         fs::create_directories(component_folder(r, "backend") / "preparing-old");
       },
       kUnrecognisedRuntimeFiles},
      {"a quarantined slot",
       [](const fs::path& r) {
         fs::create_directories(component_folder(r, "portal") / ("quarantine-" + fresh_id()));
       },
       kUnrecognisedRuntimeFiles},
      {"a slot no stored catalog names",
       [](const fs::path& r) {
         fs::create_directories(component_folder(r, "portal") / "v0-0000000000000000");
       },
       kUnrecognisedRuntimeFiles},
      {"a stray file in a component folder",
       [](const fs::path& r) { write_file(component_folder(r, "postgres") / "notes.txt", "x"); },
       kUnrecognisedRuntimeFiles},
      {"a removal folder under another name",
       [](const fs::path& r) {
         std::string id = fresh_id();
         for (char& ch : id) ch = static_cast<char>(std::toupper(ch));
         fs::create_directories(component_folder(r, "portal") / (kRemovingPrefix + id));
       },
       kUnrecognisedRuntimeFiles},
      {"an unfinished removal holding a link",
       [](const fs::path& r) {
         const fs::path removing = component_folder(r, "portal") / (kRemovingPrefix + fresh_id());
         fs::create_directories(removing / "assets");
         fs::create_symlink("/etc", removing / "assets" / "elsewhere");
       },
       kLinkedTree},
      {"a partial download",
       [this](const fs::path& r) {
         write_file(cache(r) / (std::string(64, 'E') + ".zip.partial"), "x");
       },
       kIncompleteDownload},
      {"an archive set aside",
       [this](const fs::path& r) {
         write_file(cache(r) / (sha("portal") + ".zip.invalid-" + fresh_id()), "x");
       },
       kIncompleteDownload},
      {"an archive no catalog names",
       [](const fs::path& r) { write_file(cache(r) / (std::string(64, 'F') + ".zip"), "x"); },
       kIncompleteDownload},
      {"a changed staged archive",
       [this](const fs::path& r) {
         write_file(update_dir(r) / "staged.json", feed_.receipt());
         write_file(update_dir(r) / (sha("postgres") + ".zip"), "not the archive");
       },
       kChangedStagedDownload},
      {"a changed archive of the offered catalog",
       [this](const fs::path& r) {
         write_file(update_dir(r) / "last-offer.json", feed_.receipt());
         write_file(update_dir(r) / (sha("backend") + ".zip"), "not the archive");
       },
       kChangedStagedDownload},
      {"a linked component folder",
       [](const fs::path& r) {
         const fs::path folder = component_folder(r, "portal");
         fs::rename(folder, r / "moved");
         fs::create_directory_symlink(r / "moved", folder);
       },
       kLinkedPath},
      {"the download lock held by another helper",
       [&held](const fs::path& r) {
         auto lock = Lease(update_dir(r) / "download.lock");
         held.emplace(std::move(**lock));
       },
       kLockInUse},
  };
  for (const auto& c : cases) {
    const fs::path root = installed_copy();
    c.plant(root);
    const auto before = snapshot(root);
    const Status cleaned = clean(root);
    ASSERT_FALSE(cleaned.ok()) << c.what;
    EXPECT_EQ(cleaned.error(), c.refusal) << c.what;
    EXPECT_EQ(snapshot(root), before) << c.what << ": something was changed";
    held.reset();
  }
}

// What killed runs leave is removed with the runtime: extraction folders, and restore folders
// with their stale server records, once no process works in them any more.
TEST_F(RuntimeCleanup, LeftoversOfKilledRunsGoWithTheRuntime) {
  const auto plant_leftovers = [](const fs::path& r) {
    write_file(component_folder(r, "backend") / ("preparing-" + fresh_id()) / "_internal" / "a",
               "half");
    fs::create_directories(component_folder(r, "postgres") / ("preparing-" + fresh_id()));
    const fs::path restore = r / "Recovery" / fresh_id();
    write_file(restore / "cluster" / "postmaster.pid", "4242\n" + restore.string() + "/cluster\n");
    write_file(restore / "cluster" / "PG_VERSION", "16\n");
    write_file(restore / "identity.json", "{}");
    write_file(restore / "postgres.log", "");
    fs::create_directories(restore / "run");
    fs::create_directories(r / "Recovery" / fresh_id() / "cluster.initializing" / "base");
    return restore;
  };
  const fs::path root = installed_copy();
  plant_leftovers(root);
  const Status cleaned = clean(root);
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  for (const char* c : {"postgres", "backend", "portal"})
    EXPECT_TRUE(fs::is_empty(component_folder(root, c))) << c;
  EXPECT_TRUE(!fs::exists(root / "Recovery") || fs::is_empty(root / "Recovery"));

  // A process still working in a restore folder (its server, say) keeps it while it runs: the
  // clean-up waits a little for it and refuses when it does not end.
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "ends during the wait" : "keeps running");
    const fs::path busy = installed_copy();
    const fs::path restore = plant_leftovers(busy);
    const pid_t server = ::fork();
    if (server == 0) {
      if (::chdir((restore / "cluster").c_str()) == 0) ::pause();
      ::_exit(1);
    }
    std::thread ender;
    if (ends)
      ender = std::thread([server] {
        std::this_thread::sleep_for(1s);
        ::kill(server, SIGKILL);
      });
    const auto before = snapshot(busy);
    const Status refused = clean(busy);
    if (ender.joinable()) ender.join();
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    if (ends) {
      EXPECT_TRUE(refused.ok()) << refused.error();
      EXPECT_FALSE(fs::exists(restore));
    } else {
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), kRetainedWorkspace);
      EXPECT_EQ(snapshot(busy), before);
    }
  }
}

// A catalog that an update replaced keeps its slots until the clean-up: they are verified and
// removed with the current ones.
TEST_F(RuntimeCleanup, SlotsOfCatalogsInTheHistoryAreRemovedToo) {
  testing::TestFeedFolder earlier = feed_;
  earlier.dir = base_ / "earlier-feed";
  fs::copy(feed_.dir, earlier.dir, fs::copy_options::recursive);
  Json catalog = feed_.catalog;
  for (auto& c : catalog["components"])
    if (c["name"] == "portal") c["sequence"] = 7;
  earlier.publish(catalog);
  const std::string receipt = earlier.receipt();

  const fs::path root = installed_copy();
  write_file(cache(root) / "History" / (sha256_hex(receipt) + ".json"), receipt);
  const fs::path older_slot =
      component_folder(root, "portal") / ("v7-" + sha("portal").substr(0, 16));
  fs::copy(slot(root, "portal"), older_slot, fs::copy_options::recursive);

  // Changed, the earlier slot holds the clean-up back like any other.
  flip_byte(older_slot / "favicon.ico");
  const auto before = snapshot(root);
  const Status refused = clean(root);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kChangedComponent);
  EXPECT_EQ(snapshot(root), before);

  flip_byte(older_slot / "favicon.ico");
  const Status cleaned = clean(root);
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  EXPECT_FALSE(fs::exists(older_slot));
  EXPECT_TRUE(fs::is_empty(component_folder(root, "portal")));
  EXPECT_TRUE(fs::exists(cache(root) / "History" / (sha256_hex(receipt) + ".json")));
}

// What a clean-up stopped half-way through a slot leaves: the slot under its removal name with
// some of its files gone. That is no changed component: the next clean-up finishes it.
TEST_F(RuntimeCleanup, AHalfRemovedSlotIsFinishedByTheNextCleanUp) {
  const fs::path root = installed_copy();
  const fs::path removing = component_folder(root, "backend") / (kRemovingPrefix + fresh_id());
  fs::rename(slot(root, "backend"), removing);
  fs::remove(removing / "DidadEradavu");
  fs::remove(archive(root, "postgres"));
  fs::remove_all(slot(root, "postgres"));

  const Status cleaned = clean(root);
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  for (const char* c : {"postgres", "backend", "portal"}) {
    EXPECT_TRUE(fs::is_empty(component_folder(root, c))) << c;
    EXPECT_FALSE(fs::exists(archive(root, c))) << c;
  }
}

// The helper program itself, killed while it deletes a slot of a few thousand files, then run
// again: the second run finishes and removes exactly the slots and the archives.
TEST_F(RuntimeCleanup, AKilledCleanUpIsFinishedByTheNextRun) {
  // A wide backend makes its deletion long enough to be caught in the middle.
  const fs::path tree = base_ / "wide-backend";
  write_file(tree / "DidadEradavu", "#!/bin/sh\nexit 0\n");
  for (int i = 0; i < 1000; ++i)
    write_file(tree / "_internal" / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i)),
               "x");
  Json catalog = feed_.catalog;
  for (auto& c : catalog["components"])
    if (c["name"] == "backend")
      c = Json::parse(testing::run_feed_builder(
          {"component", "backend", "2.1.0", "1", tree.string(), feed_.dir.string()}));
  feed_.publish(catalog);

  const fs::path root = base_ / "killed" / "Desktop2";
  const std::vector<std::string> env{"QX_DESKTOP_VERSION=2.1.8"};
  const auto args = [&](const std::string& mode) {
    return std::vector<std::string>{root.string(), "development", testing::feed_signer_pin(),
                                    server_->loopback_url(), mode};
  };
  const fs::path backend = component_folder(root, "backend");
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    {
      testing::HelperRun prepared(QX_HELPER_EXE, args("prepare"), {}, env);
      const auto lines = prepared.all_lines();
      ASSERT_EQ(prepared.wait(), 0) << (lines.empty() ? "" : lines.back());
    }
    const auto installed = snapshot(root);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, backend.c_str(), IN_MOVED_TO), 0);
    testing::HelperRun victim(QX_HELPER_EXE, args("clean"), {}, env);
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 60000) == 1) ::kill(victim.pid(), SIGKILL);
    ::close(watch);
    const int code = victim.wait();
    bool removing = false;
    for (const auto& e : fs::directory_iterator(backend))
      removing |= e.path().filename().string().starts_with(kRemovingPrefix);
    // Killed mid-way: the backend slot half gone under its removal name, the portal's slot and
    // every archive still there.
    caught = code == 128 + SIGKILL && removing && fs::exists(slot(root, "portal")) &&
             fs::exists(archive(root, "postgres"));
    if (!caught) continue;

    testing::HelperRun next(QX_HELPER_EXE, args("clean"), {}, env);
    next.all_lines();
    ASSERT_EQ(next.wait(), 0);
    // The first clean-up made the update folder and its lock; they stay.
    std::set<std::string> expected = names(installed);
    for (const char* made : {"Updates", "Updates/development", "Updates/development/download.lock"})
      expected.insert(made);
    for (const auto& gone : removable(root, installed)) expected.erase(gone);
    EXPECT_EQ(names(snapshot(root)), expected);
  }
  EXPECT_TRUE(caught) << "no kill landed while the clean-up was deleting";
}

// The helper program killed thirty times while it extracts a component, at moments spread over
// the extractions of the three components by a seeded schedule. After every kill the next
// preparation removes what the killed one left and installs, and a clean-up (after every third
// round) then succeeds.
TEST_F(RuntimeCleanup, KilledExtractionsAreRemovedByTheNextPreparation) {
  // A wide backend makes its extraction long enough to be cut at many moments.
  const fs::path tree = base_ / "wide-backend";
  write_file(tree / "DidadEradavu", "#!/bin/sh\nexit 0\n");
  for (int i = 0; i < 250; ++i)
    write_file(tree / "_internal" / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)),
               std::string(static_cast<std::size_t>(i % 7) * 512, 'x'));
  Json catalog = feed_.catalog;
  for (auto& c : catalog["components"])
    if (c["name"] == "backend")
      c = Json::parse(testing::run_feed_builder(
          {"component", "backend", "2.1.0", "1", tree.string(), feed_.dir.string()}));
  feed_.publish(catalog);

  const fs::path root = base_ / "extracting" / "Desktop2";
  const std::vector<std::string> env{"QX_DESKTOP_VERSION=2.1.8"};
  const auto run = [&](const std::string& mode) {
    testing::HelperRun helper(
        QX_HELPER_EXE,
        {root.string(), "development", testing::feed_signer_pin(), server_->loopback_url(), mode},
        {}, env);
    const auto lines = helper.all_lines();
    return std::make_pair(helper.wait(), lines.empty() ? std::string() : lines.back());
  };
  const auto extraction_folders = [&] {
    std::vector<std::string> out;
    for (const char* c : {"postgres", "backend", "portal"})
      for (const auto& e : fs::directory_iterator(component_folder(root, c)))
        if (e.path().filename().string().starts_with("preparing-"))
          out.push_back(c + ("/" + e.path().filename().string()));
    return out;
  };
  ASSERT_EQ(run("prepare").first, 0);
  ASSERT_EQ(run("clean").first, 0);

  const char* components[] = {"backend", "postgres", "backend", "portal", "backend"};
  std::mt19937 random(3012);
  int cut = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string component = components[round % 5];
    const int spread = component == "backend" ? 60 : 8;
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, spread * 1000)(random));
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, component_folder(root, component).c_str(), IN_CREATE), 0);
    testing::HelperRun victim(QX_HELPER_EXE,
                              {root.string(), "development", testing::feed_signer_pin(),
                               server_->loopback_url(), "prepare"},
                              {}, env);
    pollfd ready{watch, POLLIN, 0};
    const bool started = ::poll(&ready, 1, 60000) == 1;
    ::close(watch);
    ASSERT_TRUE(started) << "no extraction of " << component << " began";
    std::this_thread::sleep_for(delay);
    ::kill(victim.pid(), SIGKILL);
    victim.wait();
    if (!extraction_folders().empty()) ++cut;

    const auto prepared = run("prepare");
    EXPECT_EQ(prepared.first, 0) << prepared.second;
    EXPECT_EQ(extraction_folders(), std::vector<std::string>{});
    // Every third round a clean-up follows and must succeed; otherwise the slots are simply
    // taken away, so that the next kill again finds an extraction to cut.
    if (round % 3 == 2) {
      const auto cleaned = run("clean");
      EXPECT_EQ(cleaned.first, 0) << cleaned.second;
    } else {
      for (const char* c : {"postgres", "backend", "portal"}) fs::remove_all(slot(root, c));
    }
    for (const char* c : {"postgres", "backend", "portal"})
      EXPECT_TRUE(fs::is_empty(component_folder(root, c))) << c;
  }
  EXPECT_GE(cut, 15) << "too few kills landed during an extraction";
}

}  // namespace
}  // namespace qx::helper
