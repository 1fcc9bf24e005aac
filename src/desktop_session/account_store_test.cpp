// The store against a real keyring: every case runs inside testing/with-keyring.
#include "src/desktop_session/account_store.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "common/random_id.h"
#include "testing/keyring_control.h"

// Exercises the saved-account store against files in a scratch folder, partly in this process and
// partly through the probe program. The fixture names a store path per test, `seed` fills it with
// two accounts, and the tests then damage files, swap them, put links in the way or take the
// keyring away. Results are judged by the exact failure sentence and by what is left on disk.
// `run_probe` starts the second process, which is needed where a test wants a crash, a size limit,
// a preloaded library or another environment. Saves count from revision 0, so the index from
// `seed` is at revision 1 and a save on top of it gives 2.
extern char** environ;

namespace qx {
namespace {

namespace fs = std::filesystem;

// Both sentences are compared whole, so rewording them in the store fails the tests here.
constexpr char kLinked[] = "Linked account storage requires recovery.";
constexpr char kNotVerified[] = "Windows could not verify the protected account data.";

// How the probe ended, with its standard output. Exit code 1 gives exited true, code 1, signal 0;
// a kill by SIGKILL gives exited false, code -1 and that signal, so a crash cannot pass for an
// ordinary failure.
struct ProbeRun {
  bool exited = false;
  int code = -1;   // exit code when exited
  int signal = 0;  // the killing signal otherwise
  std::string out;
};

// Runs the store probe with `extra_env` added to (or replacing in) this process's environment.
ProbeRun run_probe(const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env = {}) {
  // The additions go in first and the inherited entries follow only if their name is not among
  // them, so a name never appears twice with two values.
  std::vector<std::string> env_text = extra_env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // The `=` is part of the prefix, so whole names are matched: an added `HOME=/x` drops the
    // inherited `HOME=/root` but keeps `HOMEX=1`.
    for (const auto& x : extra_env) replaced |= x.rfind(name + "=", 0) == 0;
    if (!replaced) env_text.push_back(entry);
  }
  std::vector<char*> envp, argv;
  // These are pointers into the strings of `env_text`, so the vector must not grow or change from
  // here until the spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = QX_STORE_PROBE;
  argv.push_back(program.data());
  // posix_spawn takes pointers to writable characters, which the const `args` cannot give, hence a
  // copy that outlives the call.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps the two original pipe ends out of the probe; the duplicate made on
  // standard output does not carry the flag and stays open there.
  EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is captured. The probe's standard error still goes where the test's own
  // does.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  ProbeRun run;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end before reading, or the read loop would never see end of
  // file.
  close(pipe_fds[1]);
  EXPECT_EQ(spawned, 0);
  char buffer[4096];
  // Output is drained before waiting for the probe: a child blocked on a full pipe would not exit,
  // and waitpid would hang.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exited = WIFEXITED(status);
  run.code = run.exited ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

// Reads the raw bytes as they lie on disk, still protected. A file that cannot be opened gives an
// empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Overwrites in place, bypassing the store's protection and atomic replacement, which is how the
// tests plant damaged content.
void spill(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Lists whatever is not a directory, below `root` at any depth. `root` must exist, as the iterator
// throws otherwise.
std::vector<fs::path> regular_files_under(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) found.push_back(e.path());
  return found;
}

// GoogleTest builds a new fixture object for each test, so tests share no folder and can leave
// theirs damaged.
class AccountStore : public ::testing::Test {
 protected:
  // Only the scratch root is created. `app_data_` and `store_` are mere names below it, such as
  // /tmp/qx-store-XXXXXX/data/app.test/online-session.accounts-v2, so that the store has to make
  // those folders itself.
  void SetUp() override {
    char tmpl[] = "/tmp/qx-store-XXXXXX";
    // mkdtemp replaces the X characters inside `tmpl`, so it must be a writable array and not a
    // string literal.
    tmp_ = mkdtemp(tmpl);
    app_data_ = tmp_ / "data" / "app.test";
    store_ = app_data_ / std::string(kAccountStoreFolder);
  }
  // remove_all deletes a link itself and does not follow it, so the tests that plant links clean
  // up correctly.
  void TearDown() override { fs::remove_all(tmp_); }

  // Each call draws a new random `secret_ref`, so two accounts made with the same name still have
  // separate token files.
  Account account(const std::string& name) {
    Account a;
    a.environment = "production";
    a.school = "0b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6d";
    a.account = name;
    a.display = "Display " + name;
    a.role = "teacher";
    a.secret_ref = *random_id();
    a.origin = "https://hill.school.test";
    return a;
  }

  // Stores an index with two accounts and their tokens; returns the index as saved.
  Index seed() {
    // Tokens are written before the index that refers to them. Since saving raises the revision in
    // `index` itself, the returned value equals what is on disk and can be compared directly with
    // a later load.
    Index index;
    for (const char* name : {"ada", "bo"}) {
      Account a = account(name);
      EXPECT_TRUE(write_protected_file(store_, a.secret_ref, std::string("token-") + name).ok());
      index.entries[account_key(a)] = a;
    }
    index.last_account = index.entries.begin()->first;
    EXPECT_TRUE(save_account_index(store_, index).ok());
    return index;
  }

  fs::path tmp_, app_data_, store_;
};

TEST_F(AccountStore, MissingStoreReadsEmptyAndTheFirstSaveCreatesIt) {
  auto empty = load_account_index(store_);
  ASSERT_TRUE(empty.ok()) << empty.error();
  // An empty index is at revision 0, which is why the first save below must give 1.
  EXPECT_EQ(*empty, Index{});
  EXPECT_FALSE(fs::exists(tmp_ / "data"));  // nothing created by reading

  Index index;
  ASSERT_TRUE(save_account_index(store_, index).ok());
  EXPECT_EQ(index.revision, 1u);
  EXPECT_EQ(load_account_index(store_)->revision, 1u);
  // The folder must end up as 0700 and the file as 0600, with nothing for group or others.
  EXPECT_EQ(fs::status(store_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(store_ / "index.v2").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // At rest the file is a protected blob, never the JSON text.
  const std::string raw = slurp(store_ / "index.v2");
  EXPECT_EQ(raw.substr(0, 4), "QXP1");
  EXPECT_EQ(raw.find("revision"), std::string::npos);
  // The layout is 4 bytes of magic, 12 of nonce, ciphertext as long as the text, and 16 of tag.
  // The empty index is 47 characters of JSON, so the file is 4 + 12 + 47 + 16 = 79 bytes.
  EXPECT_EQ(raw.size(),
            4 + 12 + std::string(R"({"revision":1,"last_account":null,"entries":{}})").size() + 16);
}

TEST_F(AccountStore, AnotherProcessReadsBackTheIndexAndTokens) {
  Index index = seed();
  auto run = run_probe({"dump", store_.string()});
  ASSERT_EQ(run.code, 0) << run.out;
  // Mirrors the probe's `dump` format: the serialized index on one line, then `key=token` in the
  // order of the entries.
  std::string expected = *serialize_account_index(index) + "\n";
  for (const auto& [key, a] : index.entries) expected += key + "=token-" + a.account + "\n";
  EXPECT_EQ(run.out, expected);

  // And the other way round: what the other process saved reads back here.
  const std::string key = index.entries.begin()->first;
  ASSERT_EQ(run_probe({"save", store_.string(), key, "Renamed"}).out, "ok\n");
  auto after = load_account_index(store_);
  ASSERT_TRUE(after.ok()) << after.error();
  // The seed saved revision 1; the probe loaded that and raised it by one.
  EXPECT_EQ(after->revision, 2u);
  EXPECT_EQ(after->entries.at(key).display, "Renamed");
}

TEST_F(AccountStore, AFileOpensOnlyUnderItsOwnName) {
  Index index = seed();
  const Account& ada = index.entries.begin()->second;
  const Account& bo = std::next(index.entries.begin())->second;
  // The copied blob is intact and made with the right key. Only the name bound into it differs
  // from the name it is now read under, so the refusal can come from nothing else.
  fs::copy_file(store_ / ada.secret_ref, store_ / bo.secret_ref,
                fs::copy_options::overwrite_existing);
  auto moved = read_saved_session(store_, bo);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), kNotVerified);
  EXPECT_EQ(*read_saved_session(store_, ada), "token-" + ada.account);  // the original still opens

  fs::copy_file(store_ / "index.v2", store_ / ada.secret_ref, fs::copy_options::overwrite_existing);
  EXPECT_EQ(read_saved_session(store_, ada).error(), kNotVerified);
  // Bo's file still holds Ada's token blob from the first copy, so this puts a token where the
  // index belongs, the reverse of the step before.
  fs::copy_file(store_ / bo.secret_ref, store_ / "index.v2", fs::copy_options::overwrite_existing);
  EXPECT_EQ(load_account_index(store_).error(), kNotVerified);
}

// Flips one bit in each part of the blob. Offset 5 lies in the nonce (bytes 4 to 15), 16 is the
// first ciphertext byte, size - 17 the last one before the 16-byte tag, and size - 1 the end of
// the tag.
TEST_F(AccountStore, AnyChangedBitIsRefused) {
  seed();
  const std::string original = slurp(store_ / "index.v2");
  // Magic, nonce, ciphertext (first and last byte) and tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{16}, original.size() - 17,
                         original.size() - 1}) {
    // Starts from the original each time, so exactly one bit is wrong per round.
    std::string flipped = original;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    spill(store_ / "index.v2", flipped);
    auto loaded = load_account_index(store_);
    ASSERT_FALSE(loaded.ok()) << at;
    EXPECT_EQ(loaded.error(), kNotVerified) << at;
  }
  // 20 bytes hold the magic, the nonce and 4 more, fewer than the 32 that magic, nonce and tag
  // need even for empty content.
  spill(store_ / "index.v2", original.substr(0, 20));  // truncated
  EXPECT_EQ(load_account_index(store_).error(), kNotVerified);
  spill(store_ / "index.v2", original);
  EXPECT_TRUE(load_account_index(store_).ok());
}

// In the second case the link sits one level above the store, so the check has to cover ancestors
// and come before any folder is made; otherwise a store folder would appear in `elsewhere`.
TEST_F(AccountStore, LinksOnThePathAreRefusedAndNothingIsWrittenThroughThem) {
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  const struct {
    const char* name;
    fs::path link;  // made a link to `elsewhere`
  } cases[] = {{"store folder", store_}, {"application data folder", app_data_}};
  for (const auto& c : cases) {
    // Removes the link of the previous round but not its target.
    fs::remove_all(tmp_ / "data");
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(elsewhere, c.link);
    Index index;
    auto saved = save_account_index(store_, index);
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(saved.error(), kLinked) << c.name;
    EXPECT_EQ(write_protected_file(store_, *random_id(), "t").error(), kLinked) << c.name;
    EXPECT_EQ(load_account_index(store_).error(), kLinked) << c.name;
    // The index file does not exist here: the link further up is enough to refuse a path whose
    // last part is missing.
    EXPECT_EQ(check_store_path(store_ / "index.v2").error(), kLinked) << c.name;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
  }

  // A token file that is a link is neither read nor replaced nor removed.
  fs::remove_all(tmp_ / "data");
  // The folders are real again, so from here on only the last part of the path, Ada's token file,
  // is a link.
  Index index = seed();
  const Account& ada = index.entries.begin()->second;
  spill(elsewhere / "outside", "outside");
  fs::remove(store_ / ada.secret_ref);
  fs::create_symlink(elsewhere / "outside", store_ / ada.secret_ref);
  EXPECT_EQ(read_saved_session(store_, ada).error(), kLinked);
  EXPECT_EQ(write_protected_file(store_, ada.secret_ref, "new").error(), kLinked);
  EXPECT_EQ(clear_account_credential(store_, ada).error(), kLinked);
  // Both halves matter: the target keeps its content, and the link has been neither replaced nor
  // removed.
  EXPECT_EQ(slurp(elsewhere / "outside"), "outside");
  EXPECT_TRUE(fs::is_symlink(store_ / ada.secret_ref));
}

TEST_F(AccountStore, ACrashBeforeTheRenameLeavesTheOldIndex) {
  Index index = seed();
  const std::string key = index.entries.begin()->first;
  const std::string before = slurp(store_ / "index.v2");
  // The preloaded library ends the probe when it reaches the rename, with the temporary file
  // already written. The sanitizer option keeps AddressSanitizer from refusing to start because
  // another library is loaded ahead of it.
  auto run = run_probe({"save", store_.string(), key, "Lost"},
                       {"LD_PRELOAD=" QX_CRASH_ON_RENAME, "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_FALSE(run.exited);
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(slurp(store_ / "index.v2"), before);
  auto loaded = load_account_index(store_);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // Equality includes the revision, so the lost save has not used up a number on disk.
  EXPECT_EQ(*loaded, index);
  // The crashed writer's temporary file is left over but never read; the next save works.
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(store_)) leftovers += e.path().extension() == ".tmp";
  EXPECT_EQ(leftovers, 1);
  EXPECT_EQ(run_probe({"save", store_.string(), key, "Kept"}).out, "ok\n");
  EXPECT_EQ(load_account_index(store_)->entries.at(key).display, "Kept");
}

TEST_F(AccountStore, AFailedWriteRemovesItsTemporaryFileAndKeepsTheOldContent) {
  Index index = seed();
  const std::string key = index.entries.begin()->first;
  // The file-size limit stops the write of the temporary file part-way.
  auto run = run_probe({"save", store_.string(), key, std::string(4096, 'x'), "2048"});
  // The 4096-character display name cannot fit under the 2048-byte limit. The probe ignores
  // SIGXFSZ, so the write returns an error instead of killing it, and the store gets the chance to
  // clean up. Standard output is a pipe, which the limit does not touch.
  EXPECT_EQ(run.out, "Could not commit the protected account update.\n");
  for (const auto& e : fs::directory_iterator(store_)) EXPECT_NE(e.path().extension(), ".tmp");
  EXPECT_EQ(*load_account_index(store_), index);
}

TEST_F(AccountStore, WithoutASecretServiceNothingIsProtectedOrWritten) {
  // A home of its own so that any file written anywhere on the way would show up here.
  const fs::path home = tmp_ / "home";
  fs::create_directories(home);
  // The bus address names a socket that does not exist, so the secret service is out of reach,
  // while the home and XDG folders lead below `home`, where stray files can be found.
  const std::vector<std::string> env = {
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp_ / "no-bus").string(),
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "DISPLAY="};
  const fs::path store = home / "data/app.test" / std::string(kAccountStoreFolder);
  // Covers a token write and an index save. The save first loads a missing index, which succeeds
  // as empty, so its failure comes from protecting the new content.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"write", store.string(), *random_id(), "session-token"},
           {"save", store.string(), "production.a.b", "Ada"}}) {
    auto run = run_probe(args, env);
    EXPECT_EQ(run.code, 1) << args[0];
    EXPECT_EQ(run.out, std::string(kNotVerified) + "\n") << args[0];
  }
  // Counts files only; folders created on the way to the failure do not matter.
  EXPECT_TRUE(regular_files_under(home).empty());

  // The same store with the keyring reachable again works.
  Index index;
  // This call runs in the test's own process, whose environment still reaches the keyring.
  EXPECT_TRUE(save_account_index(store, index).ok());
}

TEST_F(AccountStore, ALockedKeyringAnswersTheSentenceAndNeverMakesASecondKey) {
  Index index = seed();
  const Account& ada = index.entries.begin()->second;
  const std::string before = slurp(store_ / "index.v2");
  // A prompter that can show nothing: an unlock prompt is dismissed at once.
  testing::BusNameStandIn prompter("org.gnome.keyring.SystemPrompter",
                                   testing::BusNameStandIn::Answer::kRefuse);
  ASSERT_TRUE(prompter.owned());
  // The key stays in the login collection, now locked; the default collection, where a new
  // key would go, is another one and unlocked.
  ASSERT_FALSE(testing::make_default_collection("Elsewhere").empty());
  ASSERT_TRUE(testing::lock_keyring({testing::kLoginCollection}));

  // A separate copy is changed, so `index` still describes the disk for the comparison after
  // unlocking.
  Index changed = index;
  changed.entries.begin()->second.display = "Changed";
  auto saved = save_account_index(store_, changed);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), kNotVerified);
  const std::string name = *random_id();
  auto written = write_protected_file(store_, name, "token");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kNotVerified);
  EXPECT_FALSE(fs::exists(store_ / name));
  // Reading needs the key as well, so a locked keyring must give a failure and not an empty index,
  // which a later save could write over the real one.
  EXPECT_EQ(load_account_index(store_).error(), kNotVerified);
  EXPECT_EQ(slurp(store_ / "index.v2"), before);
  // A second key would go to the unlocked default collection, and content protected with it would
  // not open under the first.
  EXPECT_EQ(testing::keyring_items("item", "data-protection-master-key").size(), 1u);
  EXPECT_EQ(prompter.calls(), 0);  // nothing was even asked to be shown

  // Unlocked again, everything stored before reads back under the one key.
  ASSERT_TRUE(testing::unlock_keyring());
  auto loaded = load_account_index(store_);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, index);
  EXPECT_EQ(*read_saved_session(store_, ada), "token-ada");
  EXPECT_TRUE(save_account_index(store_, changed).ok());
  EXPECT_EQ(testing::keyring_items("item", "data-protection-master-key").size(), 1u);
}

// Giving a folder to uid 65534 takes a privileged process, so the test has to run as one. File
// permissions would not stop such a process, so the refusal must come from the store looking at
// the owner.
TEST_F(AccountStore, TheStoreFolderMustBeTheUsersOwnAndPrivate) {
  constexpr char kCannotCreate[] = "Cannot create the account directory.";
  const std::vector<std::string> no_fchmod = {"LD_PRELOAD=" QX_FOLDER_FAULTS, "QX_FAIL_FCHMOD=1",
                                              "ASAN_OPTIONS=verify_asan_link_order=0"};
  const struct {
    const char* name;
    uid_t owner;
    fs::perms mode;
    std::vector<std::string> env;  // for the writer, a process of its own
    bool accepted;
  } cases[] = {
      {"another user's open folder", 65534, fs::perms::all, {}, false},
      {"own folder whose mode cannot be changed", getuid(), fs::perms(0755), no_fchmod, false},
      {"own open folder", getuid(), fs::perms::all, {}, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp_ / "data");
    fs::create_directories(store_);
    // Set explicitly because create_directories applies the umask, which would narrow the open
    // mode.
    fs::permissions(store_, c.mode);
    ASSERT_EQ(chown(store_.c_str(), c.owner, c.owner), 0) << c.name;
    const std::string name = *random_id();
    auto run = run_probe({"write", store_.string(), name, "token"}, c.env);
    EXPECT_EQ(run.out, c.accepted ? "ok\n" : std::string(kCannotCreate) + "\n") << c.name;
    EXPECT_EQ(fs::exists(store_ / name), c.accepted) << c.name;
    const auto mode = fs::status(store_).permissions() & fs::perms::all;
    // An accepted folder is tightened to 0700, so 0777 is repaired when the user owns it; a
    // refused one keeps the mode it had.
    EXPECT_EQ(mode, c.accepted ? fs::perms::owner_all : c.mode) << c.name;
    // The fchmod fault exists only in the probe's environment, so the wrong-owner case is the one
    // that can be repeated in this process.
    if (c.owner != getuid()) {
      Index index;
      EXPECT_EQ(save_account_index(store_, index).error(), kCannotCreate) << c.name;
      EXPECT_EQ(load_account_index(store_).error(), "Cannot verify account storage.") << c.name;
      EXPECT_TRUE(fs::is_empty(store_)) << c.name;
    }
  }
}

// A new folder survives a power loss only once its parent has been flushed: `tmp_` for `data`,
// `data` for `app.test`, `app.test` for the store, and the store for the token file. The order of
// the flushes is not checked.
TEST_F(AccountStore, ANewStoreFolderIsFlushedInItsParent) {
  const fs::path log = tmp_ / "fsync.log";
  auto run = run_probe({"write", store_.string(), *random_id(), "token"},
                       {"LD_PRELOAD=" QX_FOLDER_FAULTS, "QX_FSYNC_LOG=" + log.string(),
                        "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_EQ(run.out, "ok\n");
  std::vector<std::string> flushed;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) flushed.push_back(line);
  // The folders made on the way, each in its parent; then the store with its new file.
  for (const fs::path& parent : {tmp_, tmp_ / "data", app_data_, store_})
    EXPECT_TRUE(std::find(flushed.begin(), flushed.end(), parent.string()) != flushed.end())
        << parent;
}

TEST_F(AccountStore, IndexRulesAtTheFile) {
  // Correctly protected but incomplete JSON: the blob opens and the parsing fails, which has its
  // own sentence, apart from the one for damaged data.
  ASSERT_TRUE(write_protected_file(store_, "index.v2", R"({"revision":1})").ok());
  const std::string unreadable = slurp(store_ / "index.v2");
  EXPECT_EQ(load_account_index(store_).error(), "The account index requires recovery.");
  EXPECT_EQ(slurp(store_ / "index.v2"), unreadable);  // not repaired by the load

  Index full;
  // One more than the largest 64-bit value would wrap to 0 and make the newest index look the
  // oldest, so the save must stop before touching either the number or the file.
  full.revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(save_account_index(store_, full).error(), "Account revision exhausted.");
  EXPECT_EQ(full.revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(slurp(store_ / "index.v2"), unreadable);

  fs::remove(store_ / "index.v2");
  // A directory under the index's name must count as a read failure, not as a missing file, which
  // would load as an empty index.
  fs::create_directory(store_ / "index.v2");  // something that is not a file
  EXPECT_EQ(load_account_index(store_).error(), "Cannot read protected account data.");
}

TEST_F(AccountStore, SessionTokenRules) {
  Index index = seed();
  Account ada = index.entries.begin()->second;
  EXPECT_EQ(*read_saved_session(store_, ada), "token-ada");

  Account signed_out = ada;
  signed_out.signed_out = true;  // refused although its token file is still there
  EXPECT_EQ(read_saved_session(store_, signed_out).error(), "Sign in again.");

  Account odd_name = ada;
  // This names a file that does exist, so using it unchecked would read, or on clearing delete,
  // the index. Clearing reports success because there is no token file to remove.
  odd_name.secret_ref = "index.v2";  // never used as a token file's name
  EXPECT_EQ(read_saved_session(store_, odd_name).error(), "Sign in online again.");
  EXPECT_TRUE(clear_account_credential(store_, odd_name).ok());
  EXPECT_TRUE(fs::exists(store_ / "index.v2"));

  // Invalid UTF-8: C3 opens a two-byte sequence whose second byte must be 80 to BF, and 28 is not.
  // The blob itself opens, so only the check on the token's text can refuse it.
  ASSERT_TRUE(write_protected_file(store_, ada.secret_ref, "\xC3\x28").ok());
  EXPECT_EQ(read_saved_session(store_, ada).error(), "Invalid saved session.");

  EXPECT_TRUE(clear_account_credential(store_, ada).ok());
  EXPECT_FALSE(fs::exists(store_ / ada.secret_ref));
  EXPECT_TRUE(clear_account_credential(store_, ada).ok());  // already gone
  EXPECT_EQ(read_saved_session(store_, ada).error(), "Sign in online again.");

  // The inner folder makes it non-empty, so neither a file removal nor a plain directory removal
  // succeeds, and clearing must report that instead of treating it as already gone.
  fs::create_directories(store_ / ada.secret_ref / "inner");  // cannot be deleted as a file
  EXPECT_EQ(clear_account_credential(store_, ada).error(),
            "Unable to clear the account credential.");
}

TEST(AccountStorePaths, StoreFolderAndUuidText) {
  EXPECT_EQ(*account_store_dir_in(fs::path("/home/u/.local/share"), "app.id"),
            fs::path("/home/u/.local/share/app.id/online-session.accounts-v2"));
  // The data folder must be present and absolute, and the identifier a single plain path
  // component: an empty one, `..` or `a/b` would move the store to a different level or folder.
  for (const auto& [data, id] : std::vector<std::pair<std::optional<fs::path>, std::string>>{
           {std::nullopt, "app.id"},
           {fs::path("relative"), "app.id"},
           {fs::path("/d"), ""},
           {fs::path("/d"), ".."},
           {fs::path("/d"), "a/b"}}) {
    auto dir = account_store_dir_in(data, id);
    ASSERT_FALSE(dir.ok()) << id;
    EXPECT_EQ(dir.error(), "Cannot locate your desktop profile.");
  }
  // Hex digits may be of either case. The refused texts below are one character short, one too
  // long, 36 long with a hyphen out of place, holding a `g`, and starting with a brace.
  EXPECT_TRUE(is_uuid_text("0b6c1a7e-3f1d-4a53-9c2e-8D1F0A4B5C6D"));
  for (const char* bad :
       {"0b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6", "0b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6dd",
        "0b6c1a7e3f1d-4a53-9c2e-8d1f0a4b5c6d-", "0b6c1a7g-3f1d-4a53-9c2e-8d1f0a4b5c6d",
        "{b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6d"})
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

}  // namespace
}  // namespace qx
