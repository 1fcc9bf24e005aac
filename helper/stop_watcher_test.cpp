/*
 * Checks the stop signal and the line reader over real pipes: the test writes to one end while a
 * reader, directly or through the watcher's background thread, consumes the other. Waits that
 * should succeed get two seconds but return as soon as the signal is set.
 */
#include "helper/stop_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace qx::helper {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void write(const std::string& text) {
    [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
  }
  void close_input() {
    ::close(fds[1]);
    // Marks the end as closed, so that the destructor does not close the same number again.
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(StopWatcher, TheLineAfterTheRequestStopsTheRun) {
  Pipe pipe;
  // Request and stop line arrive in one write: reading the request must not swallow the stop.
  pipe.write("{\"workspace\":\"x\"}\nstop\n");
  auto reader = std::make_shared<LineReader>(pipe.fds[0]);
  EXPECT_EQ(reader->read_line(100), "{\"workspace\":\"x\"}");
  auto stop = std::make_shared<StopSignal>();
  start_stop_watcher(reader, stop);
  EXPECT_TRUE(stop->wait_for(2s));
}

TEST(StopWatcher, WaitsForALineOrTheEndOfInput) {
  Pipe pipe;
  auto stop = std::make_shared<StopSignal>();
  start_stop_watcher(std::make_shared<LineReader>(pipe.fds[0]), stop);
  // The write end is still open and nothing was written, so the watcher's read blocks and the
  // signal stays unset.
  EXPECT_FALSE(stop->wait_for(200ms));
  pipe.close_input();
  EXPECT_TRUE(stop->wait_for(2s));
  EXPECT_TRUE(stop->cancelled());
}

TEST(LineReader, EndsLinesAtTheLimitAndAtTheEndOfInput) {
  Pipe pipe;
  pipe.write("0123456789\nlast");
  pipe.close_input();
  LineReader reader(pipe.fds[0]);
  EXPECT_EQ(reader.read_line(4), "01234");  // limit + 1: too long
  // The rest of the overlong line comes back as a line of its own.
  EXPECT_EQ(reader.read_line(100), "56789");
  EXPECT_EQ(reader.read_line(100), "last");
  EXPECT_EQ(reader.read_line(100), std::nullopt);
}

}  // namespace
}  // namespace qx::helper
