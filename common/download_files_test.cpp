/*
 * Checks the name rules on plain strings and the file steps in a real temporary directory. The
 * fixture keeps both a path, for direct looks at the directory, and an open descriptor, which
 * create_temp and place take. Two of the folder tests put obstacles under the wanted names first,
 * then run the two calls in order and compare what is left on disk.
 */
#include "common/download_files.h"

#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/utf8.h"

namespace qx::downloads {
namespace {

namespace fs = std::filesystem;

TEST(DownloadNames, PathPartsAreDroppedAndNamesFitTheFileSystem) {
  // With the extension this is 304 bytes: ".pdf" keeps its 4 bytes and the stem is cut to 251.
  const std::string long_stem(300, 'x');
  std::string accented;  // two bytes per character, so a cut at 255 bytes falls inside one
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
  struct Case {
    std::string suggested, expected;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", ".bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\Start Menu\\run.bat", "run.bat"},
      {"folder/", "download"},
      {"..", "download"},
      {".", "download"},
      {"", "download"},
      {std::string("a\0b", 3), "download"},
      {long_stem + ".pdf", std::string(251, 'x') + ".pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_name(c.suggested), c.expected) << c.suggested;
  const std::string cut = plain_name(accented);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(is_utf8(cut));
  // Byte 255 is the second half of a character, so the cut steps back to 254 bytes, which is 127
  // characters.
  EXPECT_EQ(utf8_length(cut), 127u);
}

TEST(DownloadNames, NumberedChoicesGoBeforeTheExtension) {
  // The long cases fill 255 bytes exactly: 251 + 4 for " (1)", and 247 + 4 + 4 with ".pdf". In the
  // last one the 254-byte extension leaves no room for the number, so the whole name is cut to 251
  // bytes and the number goes at the end.
  struct Case {
    std::string name;
    int n;
    std::string expected;
  } cases[] = {
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {".bashrc", 1, ".bashrc (1)"},
      {"notes", 12, "notes (12)"},
      {std::string(255, 'y'), 1, std::string(251, 'y') + " (1)"},
      {std::string(251, 'x') + ".pdf", 7, std::string(247, 'x') + " (7).pdf"},
      {"a." + std::string(253, 'e'), 1, "a." + std::string(249, 'e') + " (1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name << " " << c.n;
    EXPECT_LE(numbered_name(c.name, c.n).size(), 255u);
  }
}

class DownloadFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-downloads-XXXXXX";
    // mkdtemp replaces the X's in the array itself, so it can't be given a string constant.
    dir_ = mkdtemp(tmpl);
    folder_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_.valid());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Hidden entries are listed too, so a leftover temporary file would show; the order of the
    // iterator is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  UniqueFd folder_;
};

TEST_F(DownloadFolder, AFinishedDownloadTakesTheFirstFreeNameAndReplacesNothing) {
  write("report.pdf", "precious");
  write("report (1).pdf", "also precious");
  auto temp = create_temp(folder_.get());
  ASSERT_TRUE(files::ok(temp));
  const std::string temp_name = std::get<0>(temp);
  EXPECT_EQ(read(temp_name), "");
  write(temp_name, "downloaded");

  auto placed = place(folder_.get(), temp_name, "report.pdf");
  ASSERT_TRUE(files::ok(placed)) << files::error_of(placed).err;
  EXPECT_EQ(std::get<0>(placed), "report (2).pdf");
  EXPECT_EQ(read("report.pdf"), "precious");
  EXPECT_EQ(read("report (1).pdf"), "also precious");
  EXPECT_EQ(read("report (2).pdf"), "downloaded");
  // A space sorts before a dot, which puts the numbered names first.
  EXPECT_EQ(names(), (std::vector<std::string>{"report (1).pdf", "report (2).pdf", "report.pdf"}));
}

TEST_F(DownloadFolder, ALinkOrFolderUnderTheNameIsNotReplacedEither) {
  // The link itself occupies the name, whatever it points to.
  fs::create_symlink("/etc/passwd", dir_ / "notes.txt");
  fs::create_directory(dir_ / "notes (1).txt");
  auto temp = create_temp(folder_.get());
  ASSERT_TRUE(files::ok(temp));
  auto placed = place(folder_.get(), std::get<0>(temp), "notes.txt");
  ASSERT_TRUE(files::ok(placed));
  EXPECT_EQ(std::get<0>(placed), "notes (2).txt");
  EXPECT_TRUE(fs::is_symlink(dir_ / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(dir_ / "notes (1).txt"));
}

TEST_F(DownloadFolder, TemporaryFilesAreNewAndAMissingOneIsNotPlaced) {
  auto first = create_temp(folder_.get());
  auto second = create_temp(folder_.get());
  ASSERT_TRUE(files::ok(first) && files::ok(second));
  EXPECT_NE(std::get<0>(first), std::get<0>(second));
  EXPECT_EQ(std::get<0>(first).front(), '.');
  ::unlink((dir_ / std::get<0>(first)).c_str());
  // The source is gone, so the move fails for a reason other than a taken name and no further
  // number is tried.
  EXPECT_FALSE(files::ok(place(folder_.get(), std::get<0>(first), "x.txt")));
  EXPECT_FALSE(fs::exists(dir_ / "x.txt"));
  EXPECT_FALSE(files::ok(place(folder_.get(), "../escape", "x.txt")));
}

}  // namespace
}  // namespace qx::downloads
