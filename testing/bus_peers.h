// Session-bus peers for tests that run on a private bus (dbus-run-session): a notification
// server that records what it is asked to show, a StatusNotifier watcher that records the
// tray items registered with it and reads their properties and menus the way a tray host does,
// and a NetworkManager that answers its manager object's properties as a test sets them.
// Calls are answered on the bus connection's own thread; no main loop is needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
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
  // A left click on the icon as a host reports it (org.kde.StatusNotifierItem.Activate).
  bool activate(const std::string& item) const;
  // A right click as a host that draws no menu itself reports it (ContextMenu).
  bool context_menu(const std::string& item) const;

 private:
  std::unique_ptr<BusPeer> peer_;
  int refused_offers_ = 0;
};

// Owns org.freedesktop.NetworkManager; a test points DBUS_SYSTEM_BUS_ADDRESS at the bus.
class FakeNetworkManager {
 public:
  using Value = std::variant<std::uint32_t, std::string>;
  FakeNetworkManager();
  ~FakeNetworkManager();
  bool owned() const;
  // A property of /org/freedesktop/NetworkManager: a number is answered as a uint32, text as
  // a string; a property that is not set is answered with an error.
  void set(const std::string& property, Value value);
  void unset(const std::string& property);
  // A silent manager takes every call and never answers it.
  void silence(bool silent);
  // The properties read so far, in order.
  std::vector<std::string> reads() const;

 private:
  std::map<std::string, Value> properties_;
  bool silent_ = false;
  std::vector<std::string> reads_;
  std::unique_ptr<BusPeer> peer_;  // last: it stops answering before the state goes
};

}  // namespace qx::testing
