// One HTTP(S) client per request on libcurl: a whole-request deadline, redirects never
// followed, TLS 1.2 at least, proxies from the standard environment variables, the system
// CA store, no cookie store and no headers beyond the library's own and the caller's.
// Requests run on the transfer thread (common/http_transfers.h); this client waits for one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qx::http {

struct ClientSettings {
  // One deadline from the moment the request is sent: connecting, sending, the reply's
  // headers and its body.
  std::chrono::milliseconds timeout{15000};
  // Tests only: trust this CA bundle instead of the system store. Empty in the program.
  std::string test_ca_file;
};

// The largest reply body held in memory: the biggest reply a school sends is a few
// kilobytes of JSON, so a megabyte leaves a wide margin. A larger body is not read.
inline constexpr std::size_t kMaxReplyBody = 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
};

struct Reply {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
  // False when the deadline or the connection ended the body early, or it passed
  // kMaxReplyBody: the reply arrived but its body cannot be read.
  bool body_complete = true;

  // Every value of the header, in order; names compare without regard to ASCII case.
  std::vector<std::string> header_values(std::string_view name) const;
};

class Client {
 public:
  // Keeps the settings for the requests this client makes; it does not fail today.
  static Result<Client> create(ClientSettings settings);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // POSTs `json_body` with "Content-Type: application/json" and the extra header lines
  // ("Name: value"), blocking the calling thread until the reply. Fails when no reply arrived
  // (transport, TLS, time-out); any status is a reply. Tasks await async_post_json instead.
  Result<Reply> post_json(const std::string& url, const std::vector<std::string>& header_lines,
                          const std::string& json_body);

 private:
  struct Handle;
  explicit Client(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace qx::http
