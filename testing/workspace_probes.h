// What a test sees of a running workspace from outside: the processes whose program lies
// under a folder, and a plain HTTP answer from a loopback port. Thread-safe; no errors (an
// unreachable port answers "", an unreadable /proc entry is passed over).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qx::testing {

struct RunningProgram {
  int pid = 0;
  std::filesystem::path program;
};

// Running processes whose program file lies under `folder`.
inline std::vector<RunningProgram> programs_under(const std::filesystem::path& folder) {
  std::vector<RunningProgram> found;
  const std::string prefix = folder.string() + "/";
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + name + "/exe", ec);
    if (!ec && exe.string().starts_with(prefix)) found.push_back({std::stoi(name), exe});
  }
  if (proc) ::closedir(proc);
  return found;
}

// A plain GET to 127.0.0.1:<port> with `host` as its Host header; the whole answer.
inline std::string loopback_get(int port, const std::string& host, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace qx::testing
