/*
 * Reads one feed file over HTTP with libcurl and hands the body to a sink as it arrives. The
 * transfer runs in one blocking call, and its callbacks share a Transfer on the caller's stack.
 * Headers come first and leave the range there; the first body piece runs begin, which checks the
 * answer and starts the sink before any data. A callback can stop libcurl only through its return
 * value, so the reason is kept in Transfer and turned into an error afterwards, with
 * network_failure separating network trouble from cancellation and sink errors.
 */
#include "helper/distribution/feed_reader.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

namespace qx::helper {
namespace {

struct Transfer {
  const FeedSink* sink = nullptr;
  const StopSignal* stop = nullptr;
  CURL* curl = nullptr;
  std::int64_t offset = 0;
  std::string content_range;
  bool started = false;
  std::optional<Error> failure;  // a sink's or the range check's sentence
  long status = 0;
  std::chrono::steady_clock::duration idle_limit{};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  bool went_silent = false;
};

// The name must be given in lower case, because only the line is lowered; HTTP header names ignore
// case.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  // A status line begins a new answer, so a range from an earlier one must not count for it.
  if (line.starts_with("HTTP/")) t.content_range.clear();
  if (iequals_prefix(line, "content-range:")) {
    line.remove_prefix(14);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
      line.remove_suffix(1);
    t.content_range = std::string(line);
  }
  return size * count;
}

// Decides, before the first byte, whether the answer is usable and whether it is partial.
bool begin(Transfer& t) {
  // Set before the checks, so begin runs once even when it refuses the answer.
  t.started = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status != 200 && t.status != 206) return false;
  const bool partial = t.status == 206;
  // A read from 1000 must be answered with "bytes 1000-"; the dash keeps "bytes 10000-" from
  // matching. A server that ignores the range answers 200, and the sink is then told the data is
  // not partial.
  if (partial && !t.content_range.starts_with("bytes " + std::to_string(t.offset) + "-")) {
    t.failure = fail(kInvalidRange);
    return false;
  }
  if (auto started = t.sink->start(partial); !started) {
    t.failure = std::move(started).take_error();
    return false;
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_activity = std::chrono::steady_clock::now();
  // Returning less than was offered makes libcurl stop with CURLE_WRITE_ERROR.
  if (!t.started && !begin(t)) return 0;
  if (t.stop->cancelled()) {
    t.failure = fail(kCancelled);
    return 0;
  }
  if (auto written = t.sink->data({data, size * count}); !written) {
    t.failure = std::move(written).take_error();
    return 0;
  }
  return size * count;
}

// Called at least once a second while the transfer runs: the cancellation and the limit on
// silence are checked here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stop->cancelled()) return 1;
  if (std::chrono::steady_clock::now() - t.last_activity > t.idle_limit) {
    t.went_silent = true;
    return 1;
  }
  return 0;
}

}  // namespace

Status read_feed_url(const std::string& url, std::int64_t offset, const FeedSink& sink,
                     const StopSignal& stop, const FeedReadSettings& settings,
                     bool* network_failure) {
  *network_failure = false;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (stop.cancelled()) return fail(kCancelled);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    *network_failure = true;
    return fail("The HTTP client could not be created.");
  }
  Transfer t;
  t.sink = &sink;
  t.stop = &stop;
  t.curl = curl.get();
  t.offset = offset;
  const std::string range = std::to_string(offset) + "-";
  t.idle_limit = settings.idle_limit;
  bool set = true;
  const auto opt = [&](CURLoption option, auto value) {
    set = set && curl_easy_setopt(curl.get(), option, value) == CURLE_OK;
  };
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed, so a 3xx answer ends as an HTTP status error.
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  // Connecting and any silence are bounded (silence in the progress callback); a long
  // download of many GiB is not.
  opt(CURLOPT_CONNECTTIMEOUT_MS, long(settings.idle_limit.count()));
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // No compression is requested, so byte offsets refer to the file as stored.
  opt(CURLOPT_ACCEPT_ENCODING, nullptr);
  if (!settings.test_ca_file.empty()) opt(CURLOPT_CAINFO, settings.test_ca_file.c_str());
  if (offset > 0) opt(CURLOPT_RANGE, range.c_str());
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &t);
  // Without this libcurl does not call on_progress, and neither silence nor a cancellation between
  // pieces would be noticed.
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
  opt(CURLOPT_XFERINFODATA, &t);
  // Large pieces for the sink: fewer calls and wake-ups on a fast feed.
  opt(CURLOPT_BUFFERSIZE, 524288L);
  if (!set) {
    *network_failure = true;
    return fail("The HTTP client could not be set up.");
  }
  const CURLcode code = curl_easy_perform(curl.get());
  // Checked before the curl code, which would show a sink's refusal as a mere write error and
  // report it as a network failure.
  if (t.failure) return std::move(*t.failure);
  if (stop.cancelled()) return fail(kCancelled);
  if (t.went_silent) {
    *network_failure = true;
    return fail("The runtime feed stopped sending data.");
  }
  // An empty body never reaches on_body, so begin runs here and the sink is still started.
  if (code == CURLE_OK && !t.started && !begin(t) && t.failure) return std::move(*t.failure);
  if (code == CURLE_OK && (t.status == 200 || t.status == 206)) return success();
  *network_failure = true;
  // A write error without a stored failure means begin refused the status, for example 404.
  if (code == CURLE_OK || code == CURLE_WRITE_ERROR)
    return fail("The runtime feed answered with HTTP status " + std::to_string(t.status) + ".");
  return fail(std::string("The runtime feed could not be read: ") + curl_easy_strerror(code) + ".");
}

}  // namespace qx::helper
