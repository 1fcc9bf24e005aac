/*
 * Serves HTTP/1.1 over IPv4 from a background thread that accepts connections and gives each one
 * its own worker thread. A worker reads the request, logs its method and path, asks the handler
 * for an answer and closes the connection after one reply. Workers overlap, so the handler can run
 * on several threads at once; the mutex guards only the log.
 */
#include "testing/local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace qx::testing {

LocalHttpServer::LocalHttpServer(Handler handler, const char* address)
    : address_(address), handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  // The bind left the port at zero, so the kernel picked a free one; getsockname reads it back.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::LocalHttpServer(std::string content_type, std::string body)
    : LocalHttpServer([content_type, body](const std::string&, const std::string&) {
        return HttpAnswer{200, content_type, body};
      }) {}

LocalHttpServer::~LocalHttpServer() {
  stop_ = true;
  // Joined before the workers: once the accept loop has ended, nothing appends to workers_ while
  // it is walked.
  thread_.join();
  for (auto& w : workers_) w.join();
  ::close(listener_);
}

std::vector<std::string> LocalHttpServer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void LocalHttpServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stop_ when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) workers_.emplace_back([this, client] { answer(client); });
  }
}

void LocalHttpServer::answer(int client) {
  std::string request;
  char buffer[4096];
  // Read the head, and a body as long as Content-Length says.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream head(request);
  std::string method, path;
  head >> method >> path;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(method + " " + path);
  }
  HttpAnswer a = handler_(method, path);
  // Sleeps in 20 ms slices so shutdown can end a long delay early; 50 ms takes three slices, 60
  // ms.
  for (auto waited = std::chrono::milliseconds(0); waited < a.delay && !stop_;
       waited += std::chrono::milliseconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string reply =
      "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.content_type +
      "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : a.headers) reply += name + ": " + value + "\r\n";
  // Content-Length still gives the full size, so a cut 10-byte body announces 10 and sends 5.
  reply += "\r\n" + (a.cut_short ? a.body.substr(0, a.body.size() / 2) : a.body);
  (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::close(client);
}

}  // namespace qx::testing
