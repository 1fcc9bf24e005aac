// Session-bus peers for tests that run on a private bus (dbus-run-session): a notification
// server that records what it is asked to show, and a StatusNotifier watcher that records the
// tray items registered with it and reads their properties and menus the way a tray host does.
// Calls are answered on the bus connection's own thread; no main loop is needed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx::testing {

struct BusPeer;  // the implementation's own

class NotificationServer {
 public:
  struct Shown {
    std::string app_name, summary, body, icon;
    int timeout = 0;
  };
  NotificationServer();
  ~NotificationServer();
  bool owned() const;
  std::vector<Shown> shown() const;
  int closed() const;
  // Waits until at least `count` notifications were shown.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  std::unique_ptr<BusPeer> peer_;
};

struct TrayMenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
};

class StatusNotifierWatcher {
 public:
  // A host that turns down the first `refused_offers` items offered to it, as a host that is
  // still starting does.
  explicit StatusNotifierWatcher(int refused_offers = 0);
  ~StatusNotifierWatcher();
  bool owned() const;
  // "<bus name><object path>" of each registered item, as hosts list them.
  std::vector<std::string> items() const;
  bool wait_for_item(std::chrono::milliseconds limit) const;

  // A registered item's string property ("Id", "Title", "IconName", "IconThemePath", "Menu").
  std::optional<std::string> item_property(const std::string& item, const std::string& name) const;
  // The item's menu as a host reads it (com.canonical.dbusmenu GetLayout), top level only.
  std::vector<TrayMenuEntry> menu(const std::string& item) const;
  // Clicks a menu entry as a host does.
  bool click(const std::string& item, int id) const;

 private:
  std::unique_ptr<BusPeer> peer_;
  int refused_offers_ = 0;
};

}  // namespace qx::testing
