// The pieces of the workspace output relay that need no state: reading the helper's output
// line by line, what a line says, the ready-address test, and the page scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/url.h"

namespace qx {

inline constexpr std::size_t kRelayReadBytes = 8192;
// A longer line ends reading, so a helper can never make the desktop hold unbounded memory.
inline constexpr std::size_t kMaxRelayLineBytes = 1 << 20;

// Reads lines from the helper's standard output through a buffer of kRelayReadBytes. A line
// ends at a line feed (a carriage return just before it is dropped); a last line without one
// still counts.
class OutputLines {
 public:
  explicit OutputLines(int fd) : fd_(fd) {}
  // The next line; nothing once the output has ended, could not be read, or a line grew
  // beyond kMaxRelayLineBytes.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string pending_;
  bool ended_ = false;
};

// Any JSON value; nothing for text that does not parse (or nests absurdly deep).
std::optional<nlohmann::json> parse_helper_line(std::string_view line);

// What the relay needs to know of one line, read before it takes the runtime lock.
struct LineFacts {
  bool removal = false;                       // `personalRemoved` is JSON true
  std::optional<std::string> stage;           // `stage` when it is a string
  std::optional<std::int64_t> lease, synced;  // when non-negative integers
  std::optional<std::string> notice;          // when a string
  std::optional<Url> candidate;               // `url` when it parses as a web address
  bool ready_form = false;                    // the candidate has the ready address's form
};
LineFacts line_facts(const nlohmann::json& line);

// http, an explicit port, host "qx-" + 32 lower-case hex digits + ".localhost", path
// "/_desktop/" + 64 lower-case hex digits; a query or fragment does not matter. `text` is the
// address as the helper wrote it (upper case is refused there, before the parser folds it).
bool is_ready_address(const Url& address, std::string_view text);

// The `detail` of `personal-workspace-progress` for one line.
nlohmann::json workspace_progress(const nlohmann::json& line);

std::string progress_script(const nlohmann::json& line);
inline constexpr char kSetupReadyScript[] =
    "window.dispatchEvent(new Event('desktop-setup-ready'))";
inline constexpr char kSetupPausedScript[] =
    "window.dispatchEvent(new Event('desktop-setup-paused'))";
std::string workspace_error_script(const std::string& message);

}  // namespace qx
