/*
 * Checks staging, verifying and starting a helper against real files in a fresh temporary folder
 * for each test. The fixture derives the expected folder from the digest of its own small image,
 * so tests can look directly at the installed file and at leftover staging files. Damaged files, a
 * linked parent folder, a write cut short and eight threads at once are covered first. The last
 * two tests go on to `spawn_helper`, to show that the verified descriptor is what runs and that a
 * failed start leaves no child.
 */
#include "src/private_runtime/helper_staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "src/private_runtime/helper_process.h"
#include "testing/fake_helper_image.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-staging-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    // Only `base_` exists at this point. An install has to create the whole chain below it, and
    // the linked-folder test can put its link where `data` would be.
    root_ = base_ / "data" / "QuillmarSchool" / "Desktop2";
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path helper_folder() const { return root_ / "Desktop" / "helpers" / sha256_hex(image_); }
  std::vector<std::string> staging_files() const {
    std::vector<std::string> out;
    // `directory_iterator` throws on a missing folder, and a refused install may never have
    // created it.
    if (!fs::exists(helper_folder())) return out;
    for (const auto& e : fs::directory_iterator(helper_folder()))
      if (e.path().filename().string().starts_with("manager-")) out.push_back(e.path());
    return out;
  }

  fs::path base_, root_;
  // Must stay declared before `image_`, which only points into this buffer. The two lines of text
  // take 38 bytes, so the image is 5038 bytes long.
  const std::string bytes_ = "#!/bin/sh\n# a small image for staging\n" + std::string(5000, 'x');
  HelperImage image_{reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size()};
};

TEST_F(Staging, FirstUseStagesAPrivateCopyAndLaterUsesOnlyVerifyIt) {
  auto first = install_runtime_helper(root_, image_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, helper_folder() / "DiverOvazedu");
  EXPECT_EQ(read_all(first->path), bytes_);
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(helper_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(staging_files().empty());

  // The descriptor is the verified file itself.
  struct stat by_fd {};
  ASSERT_EQ(::fstat(first->file.get(), &by_fd), 0);
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(by_fd.st_ino, st.st_ino);
  EXPECT_TRUE(::fcntl(first->file.get(), F_GETFD) & FD_CLOEXEC);

  const auto written = fs::last_write_time(first->path);
  // Without the pause, a rewrite could fall on the same timestamp and go unnoticed.
  std::this_thread::sleep_for(20ms);
  auto second = install_runtime_helper(root_, image_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(fs::last_write_time(second->path), written);
}

TEST_F(Staging, AHelperFileThatIsNotTheImageIsRefusedOnEveryCallAndLeftAlone) {
  ASSERT_TRUE(install_runtime_helper(root_, image_));
  const fs::path helper = helper_folder() / "DiverOvazedu";
  // Kept outside the helper folder, as the source for restoring the file before each case and as
  // the target of the link case.
  const fs::path good_copy = base_ / "good-copy";
  fs::copy_file(helper, good_copy);

  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"one byte changed",
       [&] {
         std::string changed = bytes_;
         // Offset 100 lies in the run of 'x' after the 38 bytes of text, so the size stays the
         // same and only the digest can tell.
         changed[100] = 'y';
         std::ofstream(helper, std::ios::binary | std::ios::trunc) << changed;
       }},
      {"one byte more", [&] { std::ofstream(helper, std::ios::binary | std::ios::app) << 'x'; }},
      {"a link to a correct copy",
       [&] {
         fs::remove(helper);
         fs::create_symlink(good_copy, helper);
       }},
  };
  for (const auto& c : cases) {
    // `copy_file` fails when its target exists, so the previous case's file goes first.
    fs::remove(helper);
    fs::copy_file(good_copy, helper);
    c.damage();
    const std::string before = read_all(helper);
    // The second round shows that the first refusal did not quietly repair or replace the file.
    for (int i = 0; i < 2; ++i) {
      auto result = install_runtime_helper(root_, image_);
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), "Local runtime helper failed its integrity check.") << c.name;
    }
    EXPECT_EQ(read_all(helper), before) << c.name;
  }
}

TEST_F(Staging, ALinkedFolderOnTheWayIsRefusedBeforeAnythingIsWritten) {
  fs::create_directories(base_ / "real");
  fs::create_directory_symlink(base_ / "real", base_ / "data");
  auto result = install_runtime_helper(root_, image_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The runtime directory cannot contain linked folders.");
  // An install that followed the link would have left a `QuillmarSchool` folder here.
  EXPECT_TRUE(fs::is_empty(base_ / "real"));
}

TEST_F(Staging, AFailedWriteLeavesNoStagingFileAndTheNextCallSucceeds) {
  // A file-size limit below the image makes the write fail the way a full disk would.
  struct sigaction ignore {
  }, previous{};
  // The default action of SIGXFSZ ends the process; ignored, the write fails with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Of the 5038 bytes the first `write` stores 1000 and returns short; the next one fails, so
  // `write_all` is tested past its first round.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = install_runtime_helper(root_, image_);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  // Checked only after the limit and the signal action are restored, because a failing ASSERT
  // returns at once and would leave both in force for later tests.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cannot write the runtime helper.");
  EXPECT_TRUE(staging_files().empty());
  EXPECT_FALSE(fs::exists(helper_folder() / "DiverOvazedu"));

  auto next = install_runtime_helper(root_, image_);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(read_all(next->path), bytes_);
}

TEST_F(Staging, ConcurrentFirstUsesAllSucceed) {
  // Sized before the threads start: each one writes its own element, and growing the vector would
  // move them.
  std::vector<std::string> outcomes(8);
  std::vector<std::thread> threads;
  for (auto& outcome : outcomes)
    threads.emplace_back([&] {
      auto result = install_runtime_helper(root_, image_);
      outcome = result ? "ok" : result.error();
    });
  for (auto& t : threads) t.join();
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "ok");
  EXPECT_TRUE(staging_files().empty());
}

TEST_F(Staging, AFileSwappedInAfterVerificationIsNeverExecuted) {
  const auto fake = testing::fake_helper_image();
  auto verified = install_runtime_helper(root_, fake);
  ASSERT_TRUE(verified) << verified.error();

  // Another program takes the helper's place after the check.
  const fs::path marker = base_ / "swapped-program-ran";
  const fs::path swapped = helper_folder().parent_path() / "swapped";
  {
    std::ofstream out(swapped);
    out << "#!/bin/sh\ntouch " << marker.string() << "\n";
  }
  fs::permissions(swapped, fs::perms::owner_all);
  // The rename gives the name to another inode, while the descriptor in `verified` still refers to
  // the file that was hashed. The folder is named by the digest of `fake`, so `helper_folder()`
  // itself would be the wrong one.
  fs::rename(swapped, helper_folder().parent_path() / sha256_hex(fake) / "DiverOvazedu");

  const fs::path record = base_ / "record";
  fs::create_directories(record);
  ::setenv("QX_FAKE_HELPER_RECORD", record.c_str(), 1);
  auto process = spawn_helper(*verified, {{"notify", "update"}, {}, true});
  ::unsetenv("QX_FAKE_HELPER_RECORD");
  ASSERT_TRUE(process) << process.error();
  // Closes the helper's standard input before the wait; a helper that reads to the end of its
  // input would otherwise never exit.
  process->input.reset();
  EXPECT_EQ(wait_for_helper(process->pid), 0);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(read_all(record / std::to_string(process->pid) / "args"), "notify\nupdate\n");
}

TEST_F(Staging, AVerifiedFileThatCannotRunIsAFailedStartAndLeavesNoChild) {
  // The digest matches, since the junk is the image itself, but the system knows no program format
  // that begins this way, so only the start fails.
  const std::string junk(4096, '\x7f');
  auto verified = install_runtime_helper(
      root_, HelperImage(reinterpret_cast<const unsigned char*>(junk.data()), junk.size()));
  ASSERT_TRUE(verified) << verified.error();
  auto process = spawn_helper(*verified, {{"trial"}, {}, true});
  EXPECT_FALSE(process);
  // -1 means there is no child at all; a child still running would give 0, and one left unreaped
  // would give its pid.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace qx
