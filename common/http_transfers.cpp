/*
 * Runs POST requests on one detached thread around a libcurl multi handle. start_post_json builds
 * a Transfer on the heap, configures its easy handle and queues it; the thread moves it from
 * incoming_ to active_, drives it, and on completion or cancel passes the result to its done
 * function. One unique_ptr at a time owns a Transfer. libcurl keeps raw pointers into it, so it
 * must outlive its stay in the multi handle. The mutex guards incoming_, the list that callers and
 * the thread share.
 */
#include "common/http_transfers.h"

#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qx::http {
namespace {

constexpr const char kNoReply[] = "The request was not answered.";
// How often the transfer thread looks at the cancel flags while requests run.
constexpr int kPollMs = 50;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One request: its handle, what the callbacks collect, and whom to tell.
struct Transfer {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string json_body;
  Reply reply;
  bool headers_done = false;
  CancelFlag cancel;
  std::function<void(Result<Reply>)> done;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }
  bool add_header(const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) return false;
    headers = next;
    return true;
  }
  bool cancelled() const { return cancel && cancel->load(); }
};

// libcurl calls this once per header line, including the status line and the closing blank line.
// It must return the full length, since any other count aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx one may come first): start afresh.
    t.reply.headers.clear();
    t.headers_done = false;
    const auto space = line.find(' ');
    t.reply.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    return line.size();
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    // The blank line after an interim reply such as 100 does not count. Only after a final status
    // can a later failure still yield a reply.
    t.headers_done = t.reply.status >= 200;
    return line.size();
  }
  const auto colon = content.find(':');
  if (colon != std::string_view::npos)
    t.reply.headers.push_back(
        {std::string(content.substr(0, colon)), std::string(trim(content.substr(colon + 1)))});
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = static_cast<Transfer*>(user)->reply.body;
  const std::size_t n = size * count;
  // A larger body is never held: the transfer stops and the body counts as unread.
  if (body.size() + n > kMaxReplyBody) return CURL_WRITEFUNC_ERROR;
  body.append(data, n);
  return n;
}

bool configure(Transfer& t, const ClientSettings& settings, const PostRequest& request) {
  if (!t.curl) return false;
  // "Expect:" keeps the library from waiting for a 100 reply before a larger body.
  bool set = t.add_header("Content-Type: application/json") && t.add_header("Expect:");
  for (const auto& line : request.header_lines) set = set && t.add_header(line);
  // Once one option fails, set stays false and the remaining calls are skipped, so the caller does
  // not start a half-configured handle.
  const auto opt = [&](CURLoption option, auto value) {
    set = set && curl_easy_setopt(t.curl, option, value) == CURLE_OK;
  };
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  opt(CURLOPT_TIMEOUT_MS, long(settings.timeout.count()));
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!settings.test_ca_file.empty()) opt(CURLOPT_CAINFO, settings.test_ca_file.c_str());
  opt(CURLOPT_POST, 1L);
  opt(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.json_body.size()));
  // libcurl does not copy the body but keeps this pointer, so json_body must stay unchanged in the
  // Transfer until the request ends.
  opt(CURLOPT_POSTFIELDS, t.json_body.c_str());
  opt(CURLOPT_HTTPHEADER, t.headers);
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &t);
  opt(CURLOPT_PRIVATE, static_cast<void*>(&t));
  return set;
}

void finish(std::unique_ptr<Transfer> t, Result<Reply> result) {
  try {
    t->done(std::move(result));
  } catch (...) {
    // A completion that throws loses only its own reply.
  }
}

// A time-out before the final headers gives an error; the same time-out halfway through the body
// of a 200 gives that reply with body_complete false.
Result<Reply> outcome(Transfer& t, CURLcode code) {
  if (code == CURLE_OK) return std::move(t.reply);
  if (!t.headers_done) return fail(kNoReply);
  t.reply.body_complete = false;
  return std::move(t.reply);
}

// Created on first use and never destroyed, like the runtime's pools: its thread lives as
// long as the process.
class TransferThread {
 public:
  // The thread starts in the constructor's body, when the members it uses are already built.
  TransferThread() : multi_(curl_multi_init()) {
    std::thread([this] { run(); }).detach();
  }

  void add(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(t));
    }
    // The thread may be asleep in either of two places: on the condition variable when idle, or in
    // curl_multi_poll while requests run. Both are woken, as the caller cannot tell which it is.
    woken_.notify_one();
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    for (;;) {
      take_incoming();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      // end() removes the handle from multi_, which invalidates message, so the handle and the
      // result code are passed by value.
      while (CURLMsg* message = curl_multi_info_read(multi_, &left))
        if (message->msg == CURLMSG_DONE) end(message->easy_handle, message->data.result);
      // Counting down keeps the index valid, since end() erases the entry from active_.
      for (std::size_t i = active_.size(); i-- > 0;)
        if (active_[i]->cancelled()) end(active_[i]->curl, CURLE_ABORTED_BY_CALLBACK, true);
      if (!active_.empty()) curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    }
  }

  void take_incoming() {
    std::vector<std::unique_ptr<Transfer>> taken;
    {
      std::unique_lock lock(mutex_);
      if (active_.empty()) woken_.wait(lock, [this] { return !incoming_.empty(); });
      // The queue is emptied under the lock but worked through outside it, so a completion run by
      // finish() can start a new request without deadlocking on mutex_.
      taken.swap(incoming_);
    }
    for (auto& t : taken) {
      if (t->cancelled() || curl_multi_add_handle(multi_, t->curl) != CURLM_OK) {
        finish(std::move(t), fail(kNoReply));
        continue;
      }
      active_.push_back(std::move(t));
    }
  }

  void end(CURL* curl, CURLcode code, bool cancelled = false) {
    for (std::size_t i = 0; i < active_.size(); ++i) {
      if (active_[i]->curl != curl) continue;
      std::unique_ptr<Transfer> t = std::move(active_[i]);
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
      // The easy handle has to leave the multi handle before finish() destroys the Transfer, whose
      // destructor cleans the handle up.
      curl_multi_remove_handle(multi_, curl);
      Result<Reply> result = cancelled ? Result<Reply>(fail(kNoReply)) : outcome(*t, code);
      finish(std::move(t), std::move(result));
      return;
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::condition_variable woken_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::unique_ptr<Transfer>> active_;  // only the transfer thread touches these
};

TransferThread& transfer_thread() {
  static auto* thread = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new TransferThread;
  }();
  return *thread;
}

}  // namespace

void start_post_json(const ClientSettings& settings, PostRequest request, CancelFlag cancel,
                     std::function<void(Result<Reply>)> done) {
  // This comes before the Transfer is made, because its curl_easy_init must follow
  // curl_global_init, which runs on the first call here.
  TransferThread& thread = transfer_thread();
  auto t = std::make_unique<Transfer>();
  t->json_body = std::move(request.json_body);
  t->cancel = std::move(cancel);
  t->done = std::move(done);
  if (!configure(*t, settings, request)) {
    finish(std::move(t), fail(kNoReply));
    return;
  }
  thread.add(std::move(t));
}

}  // namespace qx::http
