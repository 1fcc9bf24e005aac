// NetworkManager on the system bus: connected to the internet (state "connected global")
// and a metered flag of "no" or "guess no". The bus address comes from the environment as
// for every D-Bus client.
#include <gio/gio.h>

#include "platform/network_cost.h"

namespace qx::platform {
namespace {

constexpr guint32 kConnectedGlobal = 70;
constexpr guint32 kMeteredNo = 2;
constexpr guint32 kMeteredGuessNo = 4;

// One property of the manager object as an unsigned number; -1 when it cannot be read.
gint64 manager_property(GDBusConnection* bus, const char* name, int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.NetworkManager", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return -1;
  }
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  gint64 value = -1;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) value = g_variant_get_uint32(boxed);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return value;
}

}  // namespace

bool connection_unmetered(std::chrono::milliseconds limit) {
  const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
  auto left_ms = [deadline] {
    const gint64 left = (deadline - g_get_monotonic_time()) / 1000;
    return static_cast<int>(left > 0 ? left : 0);
  };
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool unmetered = false;
  if (left_ms() > 0 && manager_property(bus, "State", left_ms()) == kConnectedGlobal &&
      left_ms() > 0) {
    const gint64 metered = manager_property(bus, "Metered", left_ms());
    unmetered = metered == kMeteredNo || metered == kMeteredGuessNo;
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return unmetered;
}

}  // namespace qx::platform
