#include "common/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace qx::http {
namespace {

constexpr const char kNoReply[] = "The request was not answered.";

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the callbacks collect while one transfer runs.
struct Transfer {
  Reply reply;
  bool headers_done = false;
};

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
  static_cast<Transfer*>(user)->reply.body.append(data, size * count);
  return size * count;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

std::vector<std::string> Reply::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : headers)
    if (iequals(h.name, name)) values.push_back(h.value);
  return values;
}

struct Client::Handle {
  CURL* curl = nullptr;
  ClientSettings settings;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(ClientSettings settings) {
  init_library_once();
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (!handle->curl) return fail("The HTTP client could not be created.");
  handle->settings = std::move(settings);
  return Client(std::move(handle));
}

Result<Reply> Client::post_json(const std::string& url,
                                const std::vector<std::string>& header_lines,
                                const std::string& json_body) {
  CURL* curl = handle_->curl;
  const ClientSettings& settings = handle_->settings;
  HeaderList headers;
  // "Expect:" keeps the library from waiting for a 100 reply before a larger body.
  bool built = headers.add("Content-Type: application/json") && headers.add("Expect:");
  for (const auto& line : header_lines) built = built && headers.add(line);
  if (!built) return fail(kNoReply);

  Transfer transfer;
  bool set = true;
  const auto opt = [&](CURLoption option, auto value) {
    set = set && curl_easy_setopt(curl, option, value) == CURLE_OK;
  };
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  opt(CURLOPT_TIMEOUT_MS, long(settings.timeout.count()));
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!settings.test_ca_file.empty()) opt(CURLOPT_CAINFO, settings.test_ca_file.c_str());
  opt(CURLOPT_POST, 1L);
  opt(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(json_body.size()));
  opt(CURLOPT_COPYPOSTFIELDS, json_body.c_str());
  opt(CURLOPT_HTTPHEADER, headers.list);
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &transfer);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &transfer);
  if (!set) return fail(kNoReply);

  const CURLcode code = curl_easy_perform(curl);
  // The header list dies with this call; the handle must not keep pointing at it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (code == CURLE_OK) return std::move(transfer.reply);
  if (!transfer.headers_done) return fail(kNoReply);
  transfer.reply.body_complete = false;
  return std::move(transfer.reply);
}

}  // namespace qx::http
