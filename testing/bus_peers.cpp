/*
 * Plays desktop services on a D-Bus session bus so that tests can watch what a program sends them
 * and steer the replies. Each public class holds a BusPeer, which opens its own connection,
 * installs a message filter and then requests a well-known name. Incoming calls reach the class's
 * answer function on the GDBus worker thread, which records or looks up state under the peer's
 * mutex, while the test thread reads that state through accessors that take the same mutex. The
 * tray watcher also works the other way round, calling registered items over the same connection.
 * A test should check owned() first, since construction reports no failure otherwise.
 */
#include "testing/bus_peers.h"

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace qx::testing {

// What an answerer returns to take a call and never reply to it. The filter runs on the
// process's one D-Bus worker thread, so a peer never sleeps there to play a slow service.
char no_answer_marker;
// Compared by address and never dereferenced as a GVariant. It has to differ from null, which an
// answerer returns to have an error sent back.
GVariant* const kNoAnswer = reinterpret_cast<GVariant*>(&no_answer_marker);

// One private connection that owns a name and answers method calls through a filter.
struct BusPeer {
  // Runs on the bus's worker thread, from the moment the name is requested: it reaches the
  // peer's state through `self`, never through its owner's pointer, which is set only after.
  using Answer = std::function<GVariant*(BusPeer& self, const std::string& interface,
                                         const std::string& member, GVariant* body,
                                         const std::string& sender)>;
  // Stays null when the bus has no address or refuses the connection; the destructor then has
  // nothing to release.
  GDBusConnection* connection = nullptr;
  guint filter = 0;
  bool owned = false;
  Answer answer;
  // Guards the records below and also the state the owning classes keep for their answerers, such
  // as the refusal count and the fake manager's properties.
  mutable std::mutex mutex;
  std::vector<NotificationServer::Shown> shown;
  std::vector<std::string> items;
  int closed = 0;

  // The answerer is stored before anything else happens, because the filter may call it as soon as
  // it is installed. Each failure returns early and leaves owned false.
  BusPeer(const std::string& name, Answer answerer) : answer(std::move(answerer)) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return;
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection) return;
    // Installed before the name is requested: a client may call the moment the name appears, and
    // without the filter that call would miss the answerer.
    filter = g_dbus_connection_add_filter(connection, on_message, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return;
    guint result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Only a result of 1 counts as owning the name; any other result, like a missing reply, leaves
    // the peer not owned.
    owned = result == 1;
  }
  ~BusPeer() {
    if (!connection) return;
    g_dbus_connection_remove_filter(connection, filter);
    // The connection was opened for this peer alone, so closing it cuts off no other user of the
    // bus.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }

  // Returning the message lets GDBus go on handling it; returning null means it was consumed, and
  // the filter must then drop the reference it was given. An answerer's result decides between
  // three outcomes: a value becomes the reply's body, null becomes an UnknownMethod error, and
  // kNoAnswer leaves the caller waiting until its own timeout.
  static GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message,
                                  gboolean incoming, gpointer data) {
    // Replies and signals must pass through untouched, or the synchronous calls made on this same
    // connection would never see their answers.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    auto* peer = static_cast<BusPeer*>(data);
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* sender = g_dbus_message_get_sender(message);
    // The interface and sender may be absent from a message, and a std::string cannot be built
    // from null, so missing names become empty. The body is passed on as it is, so answerers check
    // it for null before unpacking.
    GVariant* result = peer->answer(*peer, interface ? interface : "", member ? member : "",
                                    g_dbus_message_get_body(message), sender ? sender : "");
    if (result == kNoAnswer) {
      g_object_unref(message);
      return nullptr;
    }
    GDBusMessage* reply =
        result ? g_dbus_message_new_method_reply(message)
               : g_dbus_message_new_method_error_literal(
                     message, "org.freedesktop.DBus.Error.UnknownMethod", "not played here");
    // Takes over the floating reference that g_variant_new returns, so answerers hand over fresh
    // values and never release them.
    if (result) g_dbus_message_set_body(reply, result);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    return nullptr;
  }
};

namespace {

// Object paths are accepted beside plain strings because an item's Menu property is a path. Null
// or any other type gives an empty string.
std::string text_of(GVariant* value) {
  if (!value) return {};
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(value, nullptr);
  return {};
}

// The condition is tested before the clock, so something already true succeeds even with a zero
// limit. It blocks the calling thread, which is harmless to progress because the peers answer on
// the worker thread.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

NotificationServer::NotificationServer() {
  peer_ = std::make_unique<BusPeer>(
      "org.freedesktop.Notifications",
      [](BusPeer& self, const std::string& interface, const std::string& member, GVariant* body,
         const std::string&) -> GVariant* {
        if (interface != "org.freedesktop.Notifications") return nullptr;
        if (member == "GetCapabilities") {
          const char* caps[] = {"body", nullptr};
          return g_variant_new("(^as)", caps);
        }
        if (member == "GetServerInformation")
          return g_variant_new("(ssss)", "qx-test", "Quillmar tests", "1", "1.2");
        if (member == "CloseNotification") {
          std::lock_guard lock(self.mutex);
          // Counts the request whatever id it names, even one that was never handed out.
          ++self.closed;
          return g_variant_new("()");
        }
        if (member == "Notify" && body) {
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *text = nullptr;
          guint32 replaces = 0;
          gint32 timeout = 0;
          // The & formats borrow text from the body, which is copied into the record below; the
          // two null pointers skip the actions and the hints.
          g_variant_get(body, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &text,
                        nullptr, nullptr, &timeout);
          std::lock_guard lock(self.mutex);
          self.shown.push_back({app, summary, text, icon, timeout});
          // The id is the list's length after the append, so the first notification gets 1 and the
          // third gets 3. The replaced id is ignored: a replacement is recorded as a further entry
          // with a new id.
          return g_variant_new("(u)", static_cast<guint32>(self.shown.size()));
        }
        return nullptr;
      });
}
NotificationServer::~NotificationServer() = default;
bool NotificationServer::owned() const {
  return peer_->owned;
}
std::vector<NotificationServer::Shown> NotificationServer::shown() const {
  // Returns a copy made under the lock, so the caller can inspect it while the worker thread goes
  // on appending.
  std::lock_guard lock(peer_->mutex);
  return peer_->shown;
}
int NotificationServer::closed() const {
  std::lock_guard lock(peer_->mutex);
  return peer_->closed;
}
bool NotificationServer::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return shown().size() >= count; }, limit);
}

// The refusal count is set before the peer exists, since an item may register as soon as the name
// is owned.
StatusNotifierWatcher::StatusNotifierWatcher(int refused_offers) : refused_offers_(refused_offers) {
  peer_ = std::make_unique<BusPeer>(
      "org.kde.StatusNotifierWatcher",
      [this](BusPeer& self, const std::string& interface, const std::string& member, GVariant* body,
             const std::string& sender) -> GVariant* {
        // Takes the mutex itself, and that mutex is not recursive, so it must not be called with
        // the lock held.
        const auto items = [&self] {
          std::lock_guard lock(self.mutex);
          GVariantBuilder list;
          g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
          for (const auto& item : self.items) g_variant_builder_add(&list, "s", item.c_str());
          return g_variant_builder_end(&list);
        };
        if (interface == "org.kde.StatusNotifierWatcher" &&
            member == "RegisterStatusNotifierItem" && body) {
          const gchar* service = nullptr;
          g_variant_get(body, "(&s)", &service);
          // An item names its object path (or its bus name, then the path is the usual one).
          const std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
          std::lock_guard lock(self.mutex);
          // With refused_offers at 2, the first two registrations get an error and leave no
          // record; the third is listed.
          if (refused_offers_ > 0) {
            --refused_offers_;
            return nullptr;
          }
          // The sender's bus name is used even when the item gave a name of its own:
          // "org.example.Item" sent by ":1.7" is listed as ":1.7/StatusNotifierItem", and "/a/b"
          // as ":1.7/a/b". Registering twice lists the item twice.
          self.items.push_back(sender + path);
          return g_variant_new("()");
        }
        if (interface == "org.kde.StatusNotifierWatcher" && member == "RegisterStatusNotifierHost")
          return g_variant_new("()");
        if (interface == "org.freedesktop.DBus.Properties" && member == "GetAll") {
          GVariantBuilder all;
          g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
          g_variant_builder_add(&all, "{sv}", "RegisteredStatusNotifierItems", items());
          g_variant_builder_add(&all, "{sv}", "IsStatusNotifierHostRegistered",
                                g_variant_new_boolean(TRUE));
          g_variant_builder_add(&all, "{sv}", "ProtocolVersion", g_variant_new_int32(0));
          return g_variant_new("(a{sv})", &all);
        }
        if (interface == "org.freedesktop.DBus.Properties" && member == "Get" && body) {
          const gchar *iface = nullptr, *name = nullptr;
          g_variant_get(body, "(&s&s)", &iface, &name);
          const std::string property = name;
          if (property == "RegisteredStatusNotifierItems") return g_variant_new("(v)", items());
          if (property == "IsStatusNotifierHostRegistered")
            return g_variant_new("(v)", g_variant_new_boolean(TRUE));
          if (property == "ProtocolVersion") return g_variant_new("(v)", g_variant_new_int32(0));
        }
        return nullptr;
      });
}
StatusNotifierWatcher::~StatusNotifierWatcher() = default;
bool StatusNotifierWatcher::owned() const {
  return peer_->owned;
}
std::vector<std::string> StatusNotifierWatcher::items() const {
  std::lock_guard lock(peer_->mutex);
  return peer_->items;
}
bool StatusNotifierWatcher::wait_for_item(std::chrono::milliseconds limit) const {
  return wait_until([&] { return !items().empty(); }, limit);
}

namespace {

// Splits at the first slash and keeps it in the path: ":1.7/a/b" gives ":1.7" and "/a/b". Without
// a slash the path is empty.
std::pair<std::string, std::string> split_item(const std::string& item) {
  const auto slash = item.find('/');
  return {item.substr(0, slash), slash == std::string::npos ? "" : item.substr(slash)};
}

// An empty path means the item's own. Blocks for up to ten seconds and returns null on any
// failure, with the reason dropped; otherwise the caller must release the reply.
GVariant* call(GDBusConnection* connection, const std::string& item, const std::string& path,
               const char* interface, const char* member, GVariant* args) {
  const auto [bus_name, item_path] = split_item(item);
  return g_dbus_connection_call_sync(
      connection, bus_name.c_str(), (path.empty() ? item_path : path).c_str(), interface, member,
      args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
}

}  // namespace

// No value means the call failed, whereas an empty string can also mean that the property is not
// text.
std::optional<std::string> StatusNotifierWatcher::item_property(const std::string& item,
                                                                const std::string& name) const {
  GVariant* reply = call(peer_->connection, item, "", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::string value = text_of(boxed);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return value;
}

std::vector<TrayMenuEntry> StatusNotifierWatcher::menu(const std::string& item) const {
  std::vector<TrayMenuEntry> entries;
  const auto path = item_property(item, "Menu");
  if (!path || path->empty()) return entries;
  const char* none[] = {nullptr};
  // Asks for the children of the root entry 0, one level deep; the empty name list asks for all
  // properties.
  GVariant* reply = call(peer_->connection, item, *path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, 1, none));
  if (!reply) return entries;
  // The reply holds a revision and then the layout, itself an id, properties and children, hence
  // the indexes 1 and 2. Each child is wrapped in a variant.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const gchar* label = nullptr;
    // A property the menu leaves out keeps the entry's default: an empty label, and enabled.
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
    entries.push_back(entry);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

bool StatusNotifierWatcher::click(const std::string& item, int id) const {
  const auto path = item_property(item, "Menu");
  if (!path || path->empty()) return false;
  const auto [bus_name, item_path] = split_item(item);
  GError* error = nullptr;
  // Made directly instead of through call(), because the error is needed below to tell a lost
  // answer from a refusal.
  GVariant* reply = g_dbus_connection_call_sync(
      peer_->connection, bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return true;
  }
  // An entry that ends the program may end it before its answer leaves: the bus then answers
  // for it, and the click was still taken.
  gchar* name = g_dbus_error_get_remote_error(error);
  const bool taken = name && std::string(name) == "org.freedesktop.DBus.Error.NoReply";
  g_free(name);
  g_error_free(error);
  return taken;
}

namespace {

// True means the item replied without an error, not that it did anything visible. Both methods
// take a position, given here as 0, 0.
bool call_item(GDBusConnection* connection, const std::string& item, const char* method) {
  GVariant* reply =
      call(connection, item, "", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 0, 0));
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

bool StatusNotifierWatcher::activate(const std::string& item) const {
  return call_item(peer_->connection, item, "Activate");
}
bool StatusNotifierWatcher::context_menu(const std::string& item) const {
  return call_item(peer_->connection, item, "ContextMenu");
}

FakeNetworkManager::FakeNetworkManager() {
  peer_ = std::make_unique<BusPeer>(
      "org.freedesktop.NetworkManager",
      [this](BusPeer& self, const std::string& interface, const std::string& member, GVariant* body,
             const std::string&) -> GVariant* {
        // The body's type is checked before unpacking, because g_variant_get requires a value that
        // matches its format.
        if (interface != "org.freedesktop.DBus.Properties" || member != "Get" || !body ||
            !g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)")))
          return nullptr;
        const gchar *owner = nullptr, *name = nullptr;
        g_variant_get(body, "(&s&s)", &owner, &name);
        std::optional<Value> value;
        {
          std::lock_guard lock(self.mutex);
          // Recorded before the silence and the lookup, so reads that go unanswered or end in an
          // error are listed too.
          reads_.push_back(name);
          if (silent_) return kNoAnswer;
          if (auto found = properties_.find(name);
              std::string_view(owner) == "org.freedesktop.NetworkManager" &&
              found != properties_.end())
            value = found->second;
        }
        // Reached for an unset property and for one asked under another interface; both are
        // answered with an error.
        if (!value) return nullptr;
        if (const auto* number = std::get_if<std::uint32_t>(&*value))
          return g_variant_new("(v)", g_variant_new_uint32(*number));
        return g_variant_new("(v)", g_variant_new_string(std::get<std::string>(*value).c_str()));
      });
}
FakeNetworkManager::~FakeNetworkManager() = default;
bool FakeNetworkManager::owned() const {
  return peer_->owned;
}
// Replaces any earlier value, and the next read sees it. No change signal is sent, so a client has
// to ask again.
void FakeNetworkManager::set(const std::string& property, Value value) {
  std::lock_guard lock(peer_->mutex);
  properties_[property] = std::move(value);
}
void FakeNetworkManager::unset(const std::string& property) {
  std::lock_guard lock(peer_->mutex);
  properties_.erase(property);
}
// Affects only reads that arrive afterwards; a call already swallowed stays unanswered when
// silence is lifted.
void FakeNetworkManager::silence(bool silent) {
  std::lock_guard lock(peer_->mutex);
  silent_ = silent;
}
std::vector<std::string> FakeNetworkManager::reads() const {
  std::lock_guard lock(peer_->mutex);
  return reads_;
}

}  // namespace qx::testing
