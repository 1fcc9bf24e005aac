// The tray menu served over D-Bus (com.canonical.dbusmenu), as tray hosts read and click it:
// one level of plain text items under the root (id 0), numbered 1, 2, … in their order.
// Main thread: the object answers on the thread-default main context it was exported from,
// and a clicked entry's handler runs from an idle callback, after the reply has been sent, so
// an entry that ends the program still answers the host. Unexported when destroyed.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/menus.h"

namespace qx::platform::dbus {

class DbusMenu {
 public:
  DbusMenu(GDBusConnection* connection, std::string path, std::vector<MenuItem> items,
           std::shared_ptr<MenuHandler> handler);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // False when the object path could not be registered on the connection.
  bool exported() const { return registration_ != 0; }
  const std::string& path() const { return path_; }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer self);
  GVariant* item_properties(int id) const;
  GVariant* layout(int id, int depth) const;
  bool valid(int id) const { return id >= 0 && id <= static_cast<int>(items_.size()); }
  void clicked(int id) const;

  GDBusConnection* connection_;
  std::string path_;
  std::vector<MenuItem> items_;
  std::shared_ptr<MenuHandler> handler_;
  guint registration_ = 0;
};

}  // namespace qx::platform::dbus
