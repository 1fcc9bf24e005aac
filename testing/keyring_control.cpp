/*
 * Drives the desktop's secret service over D-Bus with blocking calls, so a test can lock, unlock,
 * create and search keyrings, and can hold a bus name to count the calls sent to it. The keyring
 * functions go through call, which turns a failed request into null, and they report that as false
 * or an empty result. A request that carries a password first needs a plain session, because the
 * secret names the session it belongs to. BusNameStandIn works on a connection of its own, where a
 * message filter sees the calls before any other handling.
 */
#include "testing/keyring_control.h"

#include <chrono>
#include <thread>

#include <gio/gio.h>

#include <cstdio>

namespace qx::testing {
namespace {

constexpr char kSecrets[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kService[] = "org.freedesktop.Secret.Service";
// gnome-keyring's own interface for keyring changes made with a password and no prompt.
constexpr char kInternal[] = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

GDBusConnection* bus() {
  // Each call returns a new reference, which the caller must release, or null when there is no
  // session bus.
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);  // the process's shared one
}

// Calls a method of the keyring; the reply, or null on any error.
GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
               const char* reply_type) {
  GDBusConnection* connection = bus();
  if (!connection) return nullptr;
  GError* error = nullptr;
  // The call takes over the floating `args`, so callers free only the reply. A reply of another
  // type than `reply_type` counts as an error, which lets callers unpack it without checking its
  // shape. The limit of 10000 is in milliseconds.
  GVariant* reply = g_dbus_connection_call_sync(connection, kSecrets, path, interface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(connection);
  if (error) {
    // A failing set-up step should say why in the test's output.
    std::fprintf(stderr, "keyring %s failed: %s\n", method, error->message);
    g_error_free(error);
  }
  return reply;
}

std::vector<std::string> paths_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  // The "&o" format lends a pointer into the array instead of a copy, so there is nothing to free,
  // and emplace_back makes the copy that outlives the array.
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) out.emplace_back(path);
  return out;
}

std::vector<std::string> all_collections() {
  // Collections is a property, so it is read through the standard Properties interface, which
  // wraps the value in a variant.
  GVariant* reply = call(kServicePath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kService, "Collections"), "(v)");
  if (!reply) return {};
  GVariant* value = nullptr;
  // Unpacking "v" yields a reference of its own, so the value and the reply are both released
  // below.
  g_variant_get(reply, "(v)", &value);
  auto out = paths_of(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// A plain-text transfer session of the shared connection; empty on failure.
std::string open_plain_session() {
  GVariant* reply = call(kServicePath, kService, "OpenSession",
                         g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  if (!reply) return {};
  GVariant* output = nullptr;
  const gchar* path = nullptr;
  g_variant_get(reply, "(v&o)", &output, &path);
  // The path points into the reply and must be copied before the reply is released.
  std::string session(path);
  g_variant_unref(output);
  g_variant_unref(reply);
  return session;
}

void close_session(const std::string& session) {
  // A failed close is ignored; a reply is wanted only so that it can be freed.
  if (GVariant* reply =
          call(session.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, nullptr))
    g_variant_unref(reply);
}

GVariant* password_secret(const std::string& session, const std::string& password) {
  // The four parts are the session path, the cipher parameters, the secret bytes and their content
  // type. A plain session encrypts nothing, so the parameters have zero elements. The password
  // goes by its length, without a closing zero byte. The result is floating and is taken over by
  // the message built around it.
  return g_variant_new(
      "(o@ay@ays)", session.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
      "text/plain");
}

}  // namespace

bool lock_keyring(const std::vector<std::string>& collections) {
  // An empty list stands for every collection the service names at this moment.
  const auto targets = collections.empty() ? all_collections() : collections;
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  for (const auto& path : targets) g_variant_builder_add(&paths, "o", path.c_str());
  // Building the message uses up the builder, so it needs no clearing. The result tells only
  // whether the service answered; the lists in the reply are not looked at.
  GVariant* reply = call(kServicePath, kService, "Lock", g_variant_new("(ao)", &paths), "(aoo)");
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

bool unlock_keyring(const std::string& collection, const std::string& password) {
  // The daemon may drop a fresh session while it tidies up after a refused lookup ("the session
  // wrapping the secret does not exist"): a new session is asked for then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Asked for inside the loop because the secret has to name a live session, so a secret from an
    // earlier attempt cannot be sent again.
    const std::string session = open_plain_session();
    if (session.empty()) return false;
    GVariant* reply =
        call(kServicePath, kInternal, "UnlockWithMasterPassword",
             g_variant_new("(o@(oayays))", collection.c_str(), password_secret(session, password)),
             nullptr);
    // Done before the reply is looked at, so neither success nor another attempt leaves a session
    // open.
    close_session(session);
    if (reply) {
      g_variant_unref(reply);
      return true;
    }
    // A wrong password is retried like a dropped session, so a final false takes at least three
    // pauses, 600 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::string make_default_collection(const std::string& label) {
  const std::string session = open_plain_session();
  if (session.empty()) return {};
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // Properties are keyed by their full D-Bus name, interface included.
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string(label.c_str()));
  GVariant* reply = call(kServicePath, kInternal, "CreateWithMasterPassword",
                         g_variant_new("(a{sv}@(oayays))", &properties,
                                       password_secret(session, kTestKeyringPassword)),
                         "(o)");
  close_session(session);
  if (!reply) return {};
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string collection(path);
  g_variant_unref(reply);
  // Creating a collection does not make it the default one; clients that ask for "default" find it
  // through this alias, which needs the path just received.
  GVariant* aliased = call(kServicePath, kService, "SetAlias",
                           g_variant_new("(so)", "default", collection.c_str()), nullptr);
  if (!aliased) return {};
  g_variant_unref(aliased);
  return collection;
}

std::vector<std::string> keyring_items(const std::string& name, const std::string& value) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", name.c_str(), value.c_str());
  GVariant* reply =
      call(kServicePath, kService, "SearchItems", g_variant_new("(a{ss})", &attributes), "(aoao)");
  // A failed search and a search without matches both give an empty list.
  if (!reply) return {};
  // The reply holds unlocked matches first and locked ones second. They are joined in that order,
  // so an item is found whether or not its keyring is open.
  GVariant* unlocked = g_variant_get_child_value(reply, 0);
  GVariant* locked = g_variant_get_child_value(reply, 1);
  auto out = paths_of(unlocked);
  for (auto& path : paths_of(locked)) out.push_back(std::move(path));
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return out;
}

// The state shared with the message filter. It lives on the heap, so the pointer handed to the
// filter stays good for as long as connection_ holds it.
struct BusNameStandIn::Connection {
  GDBusConnection* connection = nullptr;
  guint filter = 0;
  Answer answer;
  // Atomic because GDBus runs filters on its worker thread while the test reads the count from
  // another.
  std::atomic<int> calls{0};
};

namespace {

// Every method call that reaches the name is counted, then dropped or refused.
GDBusMessage* take_calls(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                         gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  auto* state = static_cast<BusNameStandIn::Connection*>(data);
  ++state->calls;
  // A caller that asked for no reply gets none, though its call is still counted. When the answer
  // is not kRefuse nothing is sent, so a caller that waits does so until its own time limit.
  if (state->answer == BusNameStandIn::Answer::kRefuse &&
      !(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
    GDBusMessage* refusal = g_dbus_message_new_method_error_literal(
        message, "org.freedesktop.DBus.Error.Failed", "nothing can be shown here");
    g_dbus_connection_send_message(connection, refusal, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(refusal);
  }
  // The filter owns the message it was given, so dropping it means releasing it and returning
  // null.
  g_object_unref(message);
  return nullptr;
}

}  // namespace

BusNameStandIn::BusNameStandIn(const std::string& name, Answer answer)
    : connection_(new Connection{.answer = answer}), calls_(&connection_->calls) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return;
  // A separate connection can be closed to give the name up without disturbing the shared one. The
  // message bus flag makes GLib introduce itself to the bus, which must happen before a name can
  // be requested.
  connection_->connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!connection_->connection) return;
  // Installed before the name is requested, so no call can reach the name uncounted.
  connection_->filter =
      g_dbus_connection_add_filter(connection_->connection, take_calls, connection_.get(), nullptr);
  // With this flag the bus answers at once when the name is taken, instead of putting this
  // connection in line for it. That answer is 3, so owned_ becomes false.
  constexpr guint kDoNotQueue = 4;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return;
  guint result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  owned_ = result == 1;  // the primary owner
}

BusNameStandIn::~BusNameStandIn() {
  // Without a connection there is neither a filter nor a name to give back. A refused name still
  // leaves a connection, which is taken down below.
  if (!connection_->connection) return;
  // The filter goes first because its data pointer leads into connection_, which is freed after
  // this body.
  g_dbus_connection_remove_filter(connection_->connection, connection_->filter);
  // The bus releases a name when its owner disconnects, so no separate request is needed.
  g_dbus_connection_close_sync(connection_->connection, nullptr, nullptr);
  g_object_unref(connection_->connection);
}

}  // namespace qx::testing
