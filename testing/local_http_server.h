// A plain HTTP server on 127.0.0.1 for window tests: answers every request with one fixed
// body and counts the requests it received, so a test can prove that none arrived.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace qx::testing {

class LocalHttpServer {
 public:
  LocalHttpServer(std::string content_type, std::string body);
  ~LocalHttpServer();
  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();
  int listener_ = -1;
  int port_ = 0;
  std::string content_type_, body_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qx::testing
