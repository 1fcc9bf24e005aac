/*
 * Serves one fixed, single-level menu to a tray host over D-Bus. The constructor registers the
 * object, after which method calls arrive in on_call, which branches on the method's name, checks
 * ids and builds replies from layout and item_properties. Ids are positions: 0 is the root and n
 * stands for items_[n - 1], so those two builders rely on the caller's valid check. A click is
 * only queued by clicked and reaches the handler from the main loop. The items stay as
 * constructed, so the revision is constant and no change signal is sent.
 */
#include "platform/linux/dbus_menu.h"

namespace qx::platform::dbus {
namespace {

constexpr char kInterface[] = "com.canonical.dbusmenu";
// GDBus checks a call's arguments against these signatures before on_call runs, so the
// g_variant_get formats there depend on them. Change a signature and its branch together.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// The menu never changes once exported.
constexpr guint32 kRevision = 1;

// In the protocol's labels an underscore marks the access key; ours have none.
std::string escaped_label(const std::string& label) {
  // Doubles each underscore: "Tab_and_more" becomes "Tab__and__more". Going byte by byte is fine
  // for UTF-8, where no multi-byte character contains the underscore's byte.
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Holds its own copy of the id and a share of the handler, so a queued click still works after the
// menu that queued it is destroyed.
struct Click {
  std::shared_ptr<MenuHandler> handler;
  std::string id;
};

}  // namespace

DbusMenu::DbusMenu(GDBusConnection* connection, std::string path, std::vector<MenuItem> items,
                   std::shared_ptr<MenuHandler> handler)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      path_(std::move(path)),
      items_(std::move(items)),
      handler_(std::move(handler)) {
  static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  if (!node) return;
  // GDBus keeps the bare this pointer, so the object must stay at one address until the destructor
  // unregisters it. A failed registration returns 0, which exported() reports.
  registration_ = g_dbus_connection_register_object(
      connection_, path_.c_str(), g_dbus_node_info_lookup_interface(node, kInterface), &vtable,
      this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

DbusMenu::~DbusMenu() {
  // Unregistering needs the connection, so it comes before the reference is dropped; id 0 means
  // there is nothing to undo.
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  g_object_unref(connection_);
}

// Returns a floating variant, which the container it is put into takes over. The id must already
// be checked: items_ is indexed without a range test.
GVariant* DbusMenu::item_properties(int id) const {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    const MenuItem& item = items_[id - 1];
    g_variant_builder_add(&properties, "{sv}", "label",
                          g_variant_new_string(escaped_label(item.label).c_str()));
    g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&properties);
}

// Recurses one step at most: with three items, layout(0, -1) calls layout(1, 0) to layout(3, 0),
// whose child lists stay empty. Depth 1 gives the same tree as -1.
GVariant* DbusMenu::layout(int id, int depth) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // A depth of -1 is "all levels"; the items themselves have no children.
  if (id == 0 && depth != 0)
    for (int child = 1; child <= static_cast<int>(items_.size()); ++child)
      g_variant_builder_add(&children, "v", layout(child, 0));
  return g_variant_new("(i@a{sv}av)", id, item_properties(id), &children);
}

void DbusMenu::clicked(int id) const {
  // The root passes valid() but is no entry, and id 0 would index items_[-1]; it is dropped here
  // along with disabled items.
  if (id < 1 || id > static_cast<int>(items_.size()) || !items_[id - 1].enabled) return;
  // The source goes to the global default main context, which must be running for the click to
  // act. The last function frees the Click once the source is removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* click = static_cast<Click*>(data);
        if (click->handler && *click->handler) (*click->handler)(click->id);
        return G_SOURCE_REMOVE;
      },
      new Click{handler_, items_[id - 1].id},
      [](gpointer data) { delete static_cast<Click*>(data); });
}

// Each path answers the invocation exactly once, because answering hands it back to GDBus. That is
// why the error paths return straight away.
void DbusMenu::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
  auto* self = static_cast<DbusMenu*>(data);
  const std::string name = method;
  const auto unknown = [invocation](int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No menu item with id %d.", id);
  };
  if (name == "GetLayout") {
    gint32 parent = 0, depth = 0;
    // The requested property names are skipped, so the reply carries the full set whatever the
    // host asked for.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
    if (!self->valid(parent)) return unknown(parent);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", kRevision, self->layout(parent, depth)));
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    const gsize count = g_variant_n_children(ids);
    // No ids asks for every item.
    for (gsize i = 0; i < (count ? count : self->items_.size() + 1); ++i) {
      // Without ids the index itself is the id: three items give 0 to 3, the root included.
      // Unknown ids are left out instead of failing the whole call.
      gint32 id = static_cast<gint32>(i);
      if (count) g_variant_get_child(ids, i, "i", &id);
      if (self->valid(id)) g_variant_builder_add(&out, "(i@a{sv})", id, self->item_properties(id));
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    if (!self->valid(id)) return unknown(id);
    // Sinking the floating dictionary makes it ours to release; the value found in it has its own
    // reference and outlives it.
    GVariant* all = g_variant_ref_sink(self->item_properties(id));
    GVariant* value = g_variant_lookup_value(all, property, nullptr);
    g_variant_unref(all);
    if (!value)
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                   G_DBUS_ERROR_INVALID_ARGS,
                                                   "The menu item has no property %s.", property);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@v)", g_variant_new_variant(value)));
    g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&s@vu)", &id, &event, nullptr, nullptr);
    if (!self->valid(id)) return unknown(id);
    // Other events, such as hovering, are acknowledged without effect. A click is only queued
    // here, so the reply below is made before the handler runs.
    if (std::string(event) == "clicked") self->clicked(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    // Unknown ids do not stop the group: for clicks on 2, 9 and 1, the items 2 and 1 are queued in
    // that order and the reply lists 9.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (!self->valid(id))
        g_variant_builder_add(&errors, "i", id);
      else if (std::string(event) == "clicked")
        self->clicked(id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  } else if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!self->valid(id)) return unknown(id);
    // The menu is fixed, so a host never needs to fetch it again.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai)", &ids);
    GVariantBuilder none, errors;
    g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id))
      if (!self->valid(id)) g_variant_builder_add(&errors, "i", id);
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &none, &errors));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No method %s.", method);
  }
}

GVariant* DbusMenu::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError** error, gpointer) {
  const std::string property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  // A null return must come with the error set; GDBus sends it as the reply.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s.", name);
  return nullptr;
}

}  // namespace qx::platform::dbus
