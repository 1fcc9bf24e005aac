// Reads one file of the component feed over HTTP(S) with libcurl, streamed to a sink: an
// optional byte range from an offset to the end, redirects never followed, and a 12-second
// limit on connecting and on any silence of the server, never on the whole transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/result.h"
#include "helper/stop_watcher.h"

namespace qx::helper {

inline constexpr char kInvalidRange[] = "Invalid download range.";
inline constexpr char kCancelled[] = "Preparation cancelled.";

struct FeedSink {
  // Called once before the first byte: whether the answer really starts at the offset.
  std::function<Status(bool partial)> start;
  // Each received piece, in order.
  std::function<Status(std::span<const char> piece)> data;
};

struct FeedReadSettings {
  std::chrono::milliseconds idle_limit{12000};
  // Tests only: trust this CA bundle instead of the system store. Empty in the program.
  std::string test_ca_file;
};

// A failure of the sink ends the transfer with the sink's sentence; a network failure or an
// HTTP status other than 200 and 206 gives the client's sentence and sets `network_failure`.
Status read_feed_url(const std::string& url, std::int64_t offset, const FeedSink& sink,
                     const StopSignal& stop, const FeedReadSettings& settings,
                     bool* network_failure);

}  // namespace qx::helper
