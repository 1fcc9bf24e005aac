// A plain HTTP server on 127.0.0.1 for window tests. It answers each request from a
// handler (method and path in, status, type and body out), may hold an answer back for a
// while, and records the requests it received so a test can prove that none arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qx::testing {

struct HttpAnswer {
  int status = 200;
  std::string content_type = "text/html";
  std::string body;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;  // sent besides the usual ones
  bool cut_short = false;  // the connection closes after half the body
};

class LocalHttpServer {
 public:
  using Handler = std::function<HttpAnswer(const std::string& method, const std::string& path)>;

  explicit LocalHttpServer(Handler handler, const char* address = "127.0.0.1");
  // Every request gets the same body.
  LocalHttpServer(std::string content_type, std::string body);
  ~LocalHttpServer();

  int port() const { return port_; }
  std::string origin() const { return "http://" + address_ + ":" + std::to_string(port_); }
  int requests() const { return static_cast<int>(log().size()); }
  // "METHOD /path" of every request so far.
  std::vector<std::string> log() const;

 private:
  void serve();
  void answer(int client);
  std::string address_;
  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qx::testing
