// A Unix socket that accepts every connection and never says anything: a D-Bus address that
// leads to it plays a bus daemon that has hung. Connections stay open until it is destroyed.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx::testing {

class SilentSocket {
 public:
  explicit SilentSocket(std::filesystem::path path);
  ~SilentSocket();
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;

  bool listening() const { return listener_ >= 0; }
  // "unix:path=…", for DBUS_SYSTEM_BUS_ADDRESS.
  std::string bus_address() const { return "unix:path=" + path_.string(); }
  // Connections accepted so far.
  int accepted() const;

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<int> connections_;
  mutable std::mutex mutex_;
  std::thread thread_;
};

}  // namespace qx::testing
