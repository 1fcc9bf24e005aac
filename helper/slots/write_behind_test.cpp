#include "helper/slots/write_behind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/random_id.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

std::string random_text(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  std::mt19937 random(seed);
  for (auto& c : text) c = static_cast<char>(random());
  return text;
}

// Pushes `text` in pieces of the given sizes, cycling through them.
Status push_all(WriteBehind& writer, const std::string& text,
                const std::vector<std::size_t>& pieces) {
  std::size_t done = 0;
  for (std::size_t i = 0; done < text.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], text.size() - done);
    if (auto pushed = writer.push({text.data() + done, n}); !pushed) return pushed;
    done += n;
  }
  return success();
}

class WriteBehindFile : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = fs::temp_directory_path() / ("qx-write-behind-" + random_guid_hex().value());
  }
  void TearDown() override { fs::remove(file_); }
  std::string written() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path file_;
};

// The file and the digest hold every byte in order, however the receiver cuts them: pieces
// smaller than a slot, pieces across slot edges, one span longer than the whole ring.
TEST_F(WriteBehindFile, EveryBytePushedIsWrittenAndHashedInOrder) {
  const std::size_t slot = WriteBehind::kPieceSize;
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases{
      {"nothing", 0, {16384}},
      {"one byte", 1, {16384}},
      {"receiver-sized pieces past the ring", 20 * slot + 12345, {16384}},
      {"uneven pieces across slot edges", 6 * slot + 7, {1, slot - 1, slot + 1, 99991}},
      {"exact slots", 3 * slot, {slot}},
      {"one span longer than the ring", 40 * slot + 3, {40 * slot + 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = random_text(c.size, static_cast<unsigned>(c.size));
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Sha256 sha;
    {
      WriteBehind writer(fd, sha);
      ASSERT_TRUE(push_all(writer, text, c.pieces).ok());
      ASSERT_TRUE(writer.finish().ok());
    }
    ::close(fd);
    EXPECT_EQ(sha.finish(), sha256_hex(text));
    EXPECT_TRUE(written() == text) << "the file differs from the bytes pushed";
  }
}

// A writer slower than the receiver: the receiver waits for room in the ring and nothing is
// lost or reordered while it does.
TEST(WriteBehind, ASlowWriterHoldsTheReceiverBackWithoutLosingBytes) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const std::string text = random_text(24 * WriteBehind::kPieceSize + 5, 5);
  std::string received;
  std::thread reader([&] {
    std::vector<char> buffer(65536);
    for (int i = 0;; ++i) {
      const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
      if (n <= 0) return;
      received.append(buffer.data(), static_cast<std::size_t>(n));
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Sha256 sha;
  {
    WriteBehind writer(pipe_fds[1], sha);
    EXPECT_TRUE(push_all(writer, text, {16384, 3}).ok());
    EXPECT_TRUE(writer.finish().ok());
  }
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(sha.finish(), sha256_hex(text));
  EXPECT_TRUE(received == text) << "the reader got other bytes than were pushed";
}

// A failed write stops the download with the system's sentence instead of hanging the
// receiver on a full ring.
TEST(WriteBehind, AFailedWriteReachesTheReceiverAndFinish) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Sha256 sha;
  WriteBehind writer(fd, sha);
  const std::string piece(16384, 'x');
  Status pushed = success();
  for (std::size_t i = 0; pushed && i < 64 * WriteBehind::kPieceSize / piece.size(); ++i)
    pushed = writer.push(piece);
  ASSERT_FALSE(pushed.ok()) << "the receiver never learnt of the failure";
  EXPECT_EQ(pushed.error(), "No space left on device.");
  const auto finished = writer.finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), "No space left on device.");
  ::close(fd);
}

}  // namespace
}  // namespace qx::helper
