// The desktop installer as a process: what it installs, how it replaces an older copy, and
// that every refusal leaves the installed copy as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/random_id.h"
#include "common/unique_fd.h"
#include "src/desktop_updates/installer/carried_program.h"
#include "src/desktop_updates/installer/desktop_install.h"
#include "testing/child_process.h"
#include "testing/unprivileged_user.h"

namespace qx::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes;
  std::error_code ec;
  bytes.resize(static_cast<std::size_t>(fs::file_size(p, ec)));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Missing parent folders are created, so a test can place a file in a program folder that does not
// exist yet. The default mode includes the owner's execute bit, which the fixture's run() needs to
// start the image it writes.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_all) {
  fs::create_directories(p.parent_path());
  {
    // The inner scope closes the stream before the function returns. Linux refuses to execute a
    // file that is still open for writing, so a setup file has to be closed before it is started.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::permissions(p, mode);
}

TEST(CarriedProgram, PackedProgramsAreFoundAndBrokenTrailersAreNot) {
  const std::string packed = Pack("stub-bytes", "program");
  EXPECT_EQ(CarriedProgram(packed), std::optional<std::string_view>("program"));
  struct Case {
    const char* name;
    std::string image;
  };
  std::string too_long = packed;
  // The packed image has 10 stub bytes and 7 program bytes before its trailer, so a length of 100
  // cannot fit in front of it.
  too_long[packed.size() - kTrailerSize] = 100;  // names more bytes than the file holds
  const Case broken[] = {
      {"no trailer", "stub-bytes"},
      {"shorter than a trailer", "QXSETUP1"},
      {"length beyond the file", too_long},
      {"empty program", Pack("stub", "")},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CarriedProgram(c.image));
  }
}

// Ties the three build products together: the setup file must begin with the stub byte for byte,
// and the program found in it must equal the desktop program, so a stale setup file fails here.
TEST(CarriedProgram, TheBuiltInstallerCarriesThisBuildOfTheDesktop) {
  const std::string setup = read_file(QX_DESKTOP_SETUP);
  ASSERT_TRUE(setup.starts_with(read_file(QX_INSTALLER_STUB)));
  const auto carried = CarriedProgram(setup);
  ASSERT_TRUE(carried);
  // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both whole programs on a
  // mismatch.
  EXPECT_TRUE(*carried == read_file(QX_DESKTOP_PROGRAM));
}

// Runs real setup files as child processes against a private data folder. Setup files and the data
// folder both live under base_, so removing that one tree cleans up after a test.
class DesktopInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qx-installer-" + random_guid_hex().value());
    data_ = base_ / "data";
    fs::create_directories(data_);
    stub_ = read_file(QX_INSTALLER_STUB);
    // A fatal failure in SetUp keeps the test body from running, so no test packs a program onto
    // an empty stub.
    ASSERT_FALSE(stub_.empty());
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path installed() const { return ProgramFolder(data_) / kInstalledName; }
  // Writes an installer file and runs it; its exit code.
  int run(const std::string& image, const std::vector<std::string>& args = {"/S"}) {
    const fs::path file = base_ / ("setup-" + random_guid_hex().value());
    write_file(file, image);
    // XDG_DATA_HOME points the child at data_, so it installs where installed() looks and not in
    // the data folder of the user running the tests.
    testing::ChildProcess setup(file.string(), args, {{"XDG_DATA_HOME", data_.string()}});
    auto code = setup.wait(60s);
    // No exit code within 60 seconds becomes -1000, which lies outside the 0 to 255 a process can
    // exit with and so matches no expected code.
    return code ? *code : -1000;
  }
  // The iterator gives entries in no fixed order and throws when the folder is missing. The tests
  // compare against a single expected name, so order does not matter to them.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(ProgramFolder(data_)))
      names.push_back(e.path().filename().string());
    return names;
  }

  fs::path base_, data_;
  std::string stub_;
};

TEST_F(DesktopInstaller, InstallsTheCarriedProgramAndReplacesAnOlderCopyWhole) {
  // The first build is 100,012 bytes and the second 50,013, so overwriting in place without
  // truncating would leave a tail of the first and fail the comparison.
  const std::string first = "first build\n" + std::string(100000, 'a');
  ASSERT_EQ(run(Pack(stub_, first)), 0);
  EXPECT_EQ(read_file(installed()), first);
  struct stat st {};
  ASSERT_EQ(::stat(installed().c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // A reader of the old copy keeps reading the old copy: it is replaced, never rewritten.
  UniqueFd old_copy(::open(installed().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old_copy.valid());
  // A temporary file a killed installation left behind goes away too.
  write_file(ProgramFolder(data_) / (std::string(43, 'x') + ".tmp"), "partial");
  const std::string second = "second build\n" + std::string(50000, 'b');
  ASSERT_EQ(run(Pack(stub_, second)), 0);
  EXPECT_EQ(read_file(installed()), second);
  // Ten bytes of room beyond the old size let the read show a file that grew: n would then exceed
  // 100,012. The descriptor still refers to the replaced file, although its name now leads to the
  // new one.
  std::string seen(first.size() + 10, '\0');
  const ssize_t n = ::pread(old_copy.get(), seen.data(), seen.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(first.size()));
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, first);
  // The exact list shows that the planted .tmp file is gone and that the installation left no
  // temporary file of its own.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{kInstalledName});
}

TEST_F(DesktopInstaller, RefusalsLeaveTheInstalledCopyAsItWas) {
  const std::string kept = "installed build";
  const std::string next = Pack(stub_, "next build");
  struct Case {
    const char* name;
    std::string image;
    std::vector<std::string> args;
    int code;
    std::function<void()> arrange;  // may return state through the fixture
  };
  // Declared outside the table so that the lock taken by the last case's arrange step outlives
  // that step and is still held while the installer runs.
  UniqueFd held;
  const Case cases[] = {
      {"no argument", next, {}, 2, nullptr},
      {"an interactive installation", next, {"/D"}, 2, nullptr},
      {"more than the silent switch", next, {"/S", "/D"}, 2, nullptr},
      {"no carried program", stub_, {"/S"}, 3, nullptr},
      {"another installation running",
       next,
       {"/S"},
       5,
       [&] {
         // The lock is on the folder itself, so it adds no entry to the listing checked below. The
         // installer opens the folder on its own, and two separate opens conflict under flock even
         // for the same user.
         held = UniqueFd(::open(ProgramFolder(data_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is written before arrange runs, because the busy case opens the program folder and
    // needs it to exist.
    write_file(installed(), kept);
    if (c.arrange) c.arrange();
    EXPECT_EQ(run(c.image, c.args), c.code);
    EXPECT_EQ(read_file(installed()), kept);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{kInstalledName});
    // Closing the descriptor releases the lock, so a case added after the busy one would start
    // unlocked.
    held = UniqueFd();
  }
}

TEST_F(DesktopInstaller, NeverWritesThroughALinkedProgramFolder) {
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  // Only the parent is created as a real folder; the program folder's own name must stay free for
  // the link.
  fs::create_directories(data_ / "Programs");
  fs::create_directory_symlink(elsewhere, ProgramFolder(data_));
  // Exit code 1 is the general failure, distinct from 3 for a damaged installer and 5 for a busy
  // one. The empty target then shows that nothing was written before the refusal.
  EXPECT_EQ(run(Pack(stub_, "next build")), 1);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Another account that can rename entries in the program folder, or in "Programs" above it,
// could put its own file where the verified program was installed. The installation runs as
// an ordinary user; the folders belong to root (another account) where a case says so.
TEST_F(DesktopInstaller, RefusesAFolderAnotherAccountOwnsAndClosesItsOwnToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root to arrange";
  const fs::path programs = data_ / "Programs";
  const fs::path folder = ProgramFolder(data_);
  const std::string kept = "installed build";
  struct Case {
    const char* name;
    bool programs_foreign, folder_foreign;
    mode_t programs_mode, folder_mode;
    bool installs;
  };
  const Case cases[] = {
      {"program folder of another account, open to all", false, true, 0755, 0777, false},
      {"program folder of another account", false, true, 0755, 0755, false},
      {"Programs of another account, open to all", true, false, 0777, 0755, false},
      {"own program folder open to all", false, false, 0755, 0777, true},
      {"own Programs open to all", false, false, 0777, 0755, true},
      {"own program folder writable by its group", false, false, 0755, 0775, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty tree keeps the owners and modes of the previous case from leaking
    // into this one.
    fs::remove_all(data_);
    write_file(folder / kInstalledName, kept, fs::perms::owner_all);
    // The order matters: the tree is handed over first, then single folders go back to root, so
    // the later chown decides. The modes come last and explicitly, because chmod, unlike folder
    // creation, is not narrowed by the umask.
    testing::give_tree(data_);
    if (c.programs_foreign) {
      ASSERT_EQ(::chown(programs.c_str(), 0, 0), 0);
    }
    if (c.folder_foreign) {
      ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chmod(programs.c_str(), c.programs_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const std::string next = "next build";
    // InstallDesktop is called directly here, without a setup file. Success and refusal both come
    // back as text, so a false outcome means that the unprivileged run itself failed.
    auto outcome = testing::run_as_unprivileged([&]() -> std::string {
      auto installed = InstallDesktop(next, data_);
      return installed ? "installed" : installed.error();
    });
    ASSERT_TRUE(outcome) << outcome.error();
    struct stat programs_st {
    }, folder_st{};
    ASSERT_EQ(::stat(programs.c_str(), &programs_st), 0);
    ASSERT_EQ(::stat(folder.c_str(), &folder_st), 0);
    if (c.installs) {
      EXPECT_EQ(*outcome, "installed");
      EXPECT_EQ(read_file(folder / kInstalledName), next);
      // The mask drops the file type and keeps the permission and special bits. An own folder set
      // to 0777 or 0775 must come out as 0755, closed to writing by group and others.
      EXPECT_EQ(programs_st.st_mode & 07777, 0755u);
      EXPECT_EQ(folder_st.st_mode & 07777, 0755u);
    } else {
      EXPECT_EQ(*outcome, kForeignFolder);
      EXPECT_EQ(read_file(folder / kInstalledName), kept);
      // Another account's folder is left exactly as it was.
      EXPECT_EQ(programs_st.st_mode & 07777, c.programs_mode);
      EXPECT_EQ(folder_st.st_mode & 07777, c.folder_mode);
    }
    EXPECT_EQ(folder_entries(), std::vector<std::string>{kInstalledName});
  }
}

}  // namespace
}  // namespace qx::installer
