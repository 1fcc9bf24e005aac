// The helper's output lines and the verbs' single values, as the desktop reads them.
#include "common/helper_protocol.h"
#include "fuzz/fuzz_check.h"

using namespace qx;
using namespace qx::fuzz;

// Gives the same bytes to three independent readers. A refusal by one does not end the run, so
// each input tests all of them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = text_of(data, size);

  auto line = protocol::read_line(text);
  if (line) {
    const std::string written = protocol::write_line(*line);
    // The first line feed must be the last byte, so none can stand inside the line and split it
    // for a reader that works line by line.
    expect(written.ends_with("\r\n") && written.find('\n') == written.size() - 1,
           "a written line is one line");
    auto back = protocol::read_line(written);
    // Kept apart from the comparison so that a failed result is reported before it is
    // dereferenced.
    expect(back.ok(), "a re-serialised line reads back");
    expect(*back == *line, "a re-serialised line reads back equal");
  } else if (!is_strict_json_refusal(line.error(), "The helper line")) {
    // A refusal may come from the JSON step or from the protocol's own rules, so the second list
    // is consulted only when the first does not match.
    expect_known(line.error(), {"The helper line is not one the desktop understands."});
  }

  auto review = protocol::read_review(text);
  if (review) {
    auto back = protocol::read_review(protocol::write_value_line(protocol::to_json(*review)));
    expect(back.ok() && *back == *review, "a re-serialised review reads back equal");
  } else if (!is_strict_json_refusal(review.error(), "The review")) {
    expect_known(review.error(), {"The review is not one the desktop understands."});
  }

  auto tools = protocol::read_tools_result(text);
  if (tools) {
    auto back = protocol::read_tools_result(protocol::write_value_line(*tools));
    expect(back.ok() && *back == *tools, "a re-serialised tools result reads back equal");
  } else if (!is_strict_json_refusal(tools.error(), "The tools result")) {
    expect_known(tools.error(), {"The tools result is not one the desktop understands."});
  }
  return 0;
}
