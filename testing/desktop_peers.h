// Real desktop peers from Debian's packages for window tests, each started by a test on the
// test's own display and session bus and ended with it: xfce4-panel with its status tray (a
// StatusNotifier host, with its own org.kde.StatusNotifierWatcher) and the dunst notification
// daemon. Their settings live in a folder the caller gives and keeps for their lifetime. Every
// wait has a limit; each peer ends only the processes it started (the panel's plug-in wrapper
// included). Not thread-safe: one test thread uses a peer.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace qx::testing {

// True once `name` has an owner on the session bus, within `limit`.
bool wait_for_bus_name(const std::string& name, std::chrono::milliseconds limit);

class TrayPanel {
 public:
  // A panel 32 pixels high along the top of the screen holding only the status tray.
  explicit TrayPanel(const std::filesystem::path& folder);
  ~TrayPanel();
  TrayPanel(const TrayPanel&) = delete;
  TrayPanel& operator=(const TrayPanel&) = delete;

  // The panel's watcher is on the bus and the panel is drawn.
  bool ready(std::chrono::milliseconds limit);
  // The watcher's RegisteredStatusNotifierItems.
  std::vector<std::string> items() const;
  bool wait_for_item(std::chrono::milliseconds limit) const;

 private:
  std::unique_ptr<ChildProcess> settings_;
  std::unique_ptr<ChildProcess> panel_;
};

class NotificationDaemon {
 public:
  struct Shown {
    std::string app_name, summary, body, urgency;  // urgency: "LOW", "NORMAL" or "CRITICAL"
  };
  explicit NotificationDaemon(const std::filesystem::path& folder);
  ~NotificationDaemon();
  NotificationDaemon(const NotificationDaemon&) = delete;
  NotificationDaemon& operator=(const NotificationDaemon&) = delete;

  // The daemon owns org.freedesktop.Notifications.
  bool ready(std::chrono::milliseconds limit);
  // What the daemon showed, in order, as its rule script recorded it.
  std::vector<Shown> shown() const;
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  std::filesystem::path record_;
  std::unique_ptr<ChildProcess> daemon_;
};

// The screen's pixels inside a rectangle as 8-bit RGB rows, read through ImageMagick; empty
// when they cannot be read.
std::string screen_pixels(int x, int y, int width, int height);

}  // namespace qx::testing
