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

struct Connecting {
  GDBusConnection* bus = nullptr;
  bool done = false;
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* connecting = static_cast<Connecting*>(data);
  connecting->bus = g_dbus_connection_new_for_address_finish(result, nullptr);
  connecting->done = true;
}

gboolean on_too_late(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

// Connects and says hello within `limit_ms`: a bus that takes the connection and never
// answers would otherwise hold the caller for ever. The attempt runs in a main context of
// its own; at the limit it is cancelled, and a connection that does not give up within a
// short grace is left to itself (its callback is never dispatched).
GDBusConnection* connect_within(const gchar* address, int limit_ms) {
  if (limit_ms <= 0) return nullptr;
  constexpr int kGraceMs = 500;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  Connecting connecting;
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, on_connected, &connecting);
  GSource* limit = g_timeout_source_new(static_cast<guint>(limit_ms));
  g_source_set_callback(limit, on_too_late, cancellable, nullptr);
  g_source_attach(limit, context);
  const gint64 give_up = g_get_monotonic_time() + (limit_ms + kGraceMs) * G_GINT64_CONSTANT(1000);
  GSource* grace = g_timeout_source_new(static_cast<guint>(limit_ms + kGraceMs));
  g_source_set_callback(
      grace, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(grace, context);
  while (!connecting.done && g_get_monotonic_time() < give_up)
    g_main_context_iteration(context, TRUE);
  g_source_destroy(limit);
  g_source_unref(limit);
  g_source_destroy(grace);
  g_source_unref(grace);
  g_cancellable_cancel(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(cancellable);
  return connecting.bus;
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
  GDBusConnection* bus = connect_within(address, left_ms());
  g_free(address);
  if (!bus) return false;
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
