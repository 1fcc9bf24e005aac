/*
 * Runs the line reader on a real pipe and compares parsed values and progress details with exact
 * expectations. `lines_of` collects what the reader hands out until it returns nothing, whether
 * the output ended or a line grew too long.
 */
#include "src/private_runtime/relay_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace qx {
namespace {

// Everything the reader returns for `output`, written by another thread in one go.
std::vector<std::string> lines_of(const std::string& output) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // A pipe holds far less than the larger cases, so writing them on the reading thread would block
  // before the first read.
  std::thread writer([&] {
    std::string_view rest = output;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  OutputLines reader(fds[0]);
  std::vector<std::string> out;
  while (auto line = reader.next()) out.push_back(*line);
  ::close(fds[0]);  // a writer still blocked on a line that ended reading gets EPIPE
  writer.join();
  return out;
}

TEST(OutputLines, LineEndsCarriageReturnsALastLineAndTheSizeLimit) {
  ::signal(SIGPIPE, SIG_IGN);
  // Longer than two reads of 8192 bytes, so the reader must join at least three pieces.
  const std::string long_line(20000, 'a');
  // With its line feed this is the longest line that passes. One more 'b' ends reading for good,
  // so "next" behind it is not returned either.
  const std::string limit(kMaxRelayLineBytes, 'b');
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR LF and LF", "a\r\nb\n\r\n", {"a", "b", ""}},
      {"a last line without a line feed", "a\nlast", {"a", "last"}},
      {"a lone carriage return inside stays", "a\rb\n", {"a\rb"}},
      {"lines across reads", long_line + "\n" + long_line, {long_line, long_line}},
      {"exactly the limit", limit + "\nnext\n", {limit, "next"}},
      {"one byte more ends reading", limit + "b\nnext\n", {}},
      {"a last line over the limit ends reading", "a\n" + limit + "b", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.output), c.lines) << c.name;
}

TEST(RelayLines, AnyJsonValueIsALineButNothingElse) {
  EXPECT_EQ(parse_helper_line("42"), nlohmann::json(42));
  // Of two equal keys the later one wins.
  EXPECT_EQ(parse_helper_line(R"({"a":1,"a":2})"), (nlohmann::json{{"a", 2}}));
  EXPECT_FALSE(parse_helper_line("{"));
  EXPECT_FALSE(parse_helper_line("1 2"));
  // The parser would take the NUL for the end and act on the line before it.
  EXPECT_FALSE(parse_helper_line(std::string(R"({"restart":true})") + '\0' + R"({"x":)"));
  // Refused at the 65th bracket, before the parser is called.
  EXPECT_FALSE(parse_helper_line(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(RelayLines, ProgressDetailTakesOnlyValuesOfTheRightKind) {
  // `totalSteps` 3.5 is a number, which sets the unit, but no integer, so the total comes from
  // `total`. `completedSteps` is usable and wins over `bytes`.
  EXPECT_EQ(
      workspace_progress(nlohmann::json::parse(
          R"({"stage":"Configuring school","completedSteps":2,"totalSteps":3.5,"total":9,"bytes":4})")),
      (nlohmann::json{{"stage", "Configuring school"},
                      {"component", ""},
                      {"speed", nullptr},
                      {"eta", nullptr},
                      {"unit", "steps"},
                      {"done", 2},
                      {"total", 9}}));
  // Each value here is of the wrong kind or negative, so every field falls back to its default; -4
  // and 1.5 both become 0.
  EXPECT_EQ(workspace_progress(nlohmann::json::parse(
                R"({"stage":5,"component":null,"speed":"fast","eta":-1,"bytes":-4,"total":1.5})")),
            (nlohmann::json{{"stage", "Preparing workspace"},
                            {"component", ""},
                            {"speed", nullptr},
                            {"eta", nullptr},
                            {"unit", "bytes"},
                            {"done", 0},
                            {"total", 0}}));
}

}  // namespace
}  // namespace qx
