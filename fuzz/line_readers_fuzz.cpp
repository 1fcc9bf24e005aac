// The two line readers over a pipe: the relay's reader of the helper's output, and the
// helper's reader of its standard input (which must never read past the line it returns).
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/fuzz_check.h"
#include "helper/stop_watcher.h"
#include "src/private_runtime/relay_lines.h"

using namespace qx;
using namespace qx::fuzz;

namespace {

// A pipe holding `text`, its writing end closed.
int pipe_with(std::string_view text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) broken("pipe");
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
    if (n <= 0) broken("write");
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  return fds[0];
}

std::string rest_of(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A pipe holds 64 KiB; the readers' limits are checked with smaller lines.
  if (size < 1 || size > 60000) return 0;
  const std::size_t limit = data[0] % 80;
  const std::string_view text = text_of(data + 1, size - 1);

  // The relay: the lines, joined again with line feeds, are the text with each line's
  // carriage return before its line feed (and a last line feed) dropped.
  {
    const int fd = pipe_with(text);
    OutputLines lines(fd);
    std::string joined, expected;
    std::size_t count = 0;
    while (auto line = lines.next()) {
      expect(line->find('\n') == std::string::npos, "a relay line holds no line feed");
      joined += *line + "\n";
      ++count;
    }
    ::close(fd);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string_view piece =
          text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (end != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
      expected += std::string(piece) + "\n";
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    expect(joined == expected, "the relay's lines are the text's lines");
    (void)count;
  }

  // The helper: one line of at most `limit` + 1 bytes; whatever follows stays unread.
  {
    const int fd = pipe_with(text);
    helper::LineReader reader(fd);
    auto line = reader.read_line(limit);
    const std::string rest = rest_of(fd);
    ::close(fd);
    if (!line) {
      expect(text.empty(), "only an empty input has no line");
    } else {
      expect(line->size() <= limit + 1 && line->find('\n') == std::string::npos,
             "the helper's line stays within its limit");
      // A line cut at the limit leaves even its line feed unread.
      const bool ended_by_feed =
          line->size() <= limit && text.size() > line->size() && text[line->size()] == '\n';
      const std::size_t used = line->size() + (ended_by_feed ? 1 : 0);
      expect(text.substr(0, line->size()) == *line && text.substr(used) == rest,
             "the helper reads no further than its line");
    }
  }
  return 0;
}
