// The tray menu's D-Bus object as a tray host sees it, on a private session bus: another
// connection reads the layout and sends events, while this thread runs the main context the
// object answers on.
#include "platform/linux/dbus_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::platform::dbus {
namespace {

constexpr char kPath[] = "/MenuBar";

// Puts the menu on one connection and the host on another, both opened privately rather than
// through GIO's shared bus connection. One thread plays both sides, so a synchronous call would
// block the very loop that has to answer it.
class DbusMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(address) << error->message;
    server_ = connect(address);
    host_ = connect(address);
    g_free(address);
    ASSERT_TRUE(server_ && host_);
    // The items get ids 1, 2 and 3: a plain label, one with underscores, and one that is disabled.
    menu_ = std::make_unique<DbusMenu>(
        server_, kPath,
        std::vector<MenuItem>{{"qx-open", "Open", ""},
                              {"qx-under", "Tab_and_more", ""},
                              {"qx-off", "Off", "", false}},
        std::make_shared<MenuHandler>([this](const std::string& id) { chosen_.push_back(id); }));
    ASSERT_TRUE(menu_->exported());
  }
  void TearDown() override {
    // The menu unregisters itself before the fixture lets go of its connection. The null checks
    // matter because TearDown also runs when an assertion in SetUp failed.
    menu_.reset();
    if (server_) g_object_unref(server_);
    if (host_) g_object_unref(host_);
  }
  // The flags make it log in as a client and register with the bus, which gives it the unique name
  // that call() uses as the destination. Null on failure.
  static GDBusConnection* connect(const gchar* address) {
    return g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  // A call from the host's connection, answered while this thread runs the main context;
  // null with `error_name` set when the menu answered with an error.
  GVariant* call(const char* method, GVariant* args, std::string* error_name = nullptr) {
    // Lives on this stack frame, which works because the loop below does not leave before the
    // callback has set done.
    struct Pending {
      GVariant* reply = nullptr;
      GError* error = nullptr;
      bool done = false;
    } pending;
    // The 5000 ms timeout bounds the wait: a missing answer also completes the call, with an
    // error.
    g_dbus_connection_call(
        host_, g_dbus_connection_get_unique_name(server_), kPath, "com.canonical.dbusmenu", method,
        args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
          p->done = true;
        },
        &pending);
    while (!pending.done) g_main_context_iteration(nullptr, TRUE);
    if (pending.error) {
      // An error without a D-Bus name gives an empty string.
      gchar* name = g_dbus_error_get_remote_error(pending.error);
      if (error_name) *error_name = name ? name : "";
      g_free(name);
      g_error_free(pending.error);
    }
    // Idle work queued by the call (a chosen entry) runs before the test looks.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return pending.reply;
  }
  // Data and timestamp are fillers; the menu reads just the id and the event's name.
  GVariant* event(int id, const char* what = "clicked", std::string* error = nullptr) {
    return call("Event", g_variant_new("(isvu)", id, what, g_variant_new_int32(0), 0u), error);
  }

  GDBusConnection* server_ = nullptr;
  GDBusConnection* host_ = nullptr;
  std::unique_ptr<DbusMenu> menu_;
  // Item ids the handler received, in order of arrival.
  std::vector<std::string> chosen_;
};

TEST_F(DbusMenuTest, TheLayoutListsTheItemsInOrderUnderTheRoot) {
  const char* none[] = {nullptr};
  GVariant* reply = call("GetLayout", g_variant_new("(ii^as)", 0, -1, none));
  ASSERT_TRUE(reply);
  // Starts off the expected value, so that 0 must come from the reply.
  gint32 root = -1;
  GVariant* children = nullptr;
  g_variant_get(reply, "(u(i@a{sv}@av))", nullptr, &root, nullptr, &children);
  EXPECT_EQ(root, 0);
  std::vector<std::string> labels;
  std::vector<bool> enabled;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = nullptr;
    g_variant_get_child(children, i, "v", &child);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &properties, nullptr);
    // Position i must carry id i + 1, since 0 belongs to the root.
    EXPECT_EQ(id, static_cast<int>(i) + 1);
    // The lookups leave these defaults alone when a property is missing, so an absent label shows
    // up as an empty string. The text is borrowed from properties and copied before that is
    // released.
    const gchar* label = "";
    gboolean on = TRUE;
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "enabled", "b", &on);
    labels.emplace_back(label);
    enabled.push_back(on);
    g_variant_unref(properties);
    g_variant_unref(child);
  }
  // An underscore would mark an access key: it is doubled to stay text.
  EXPECT_EQ(labels, (std::vector<std::string>{"Open", "Tab__and__more", "Off"}));
  EXPECT_EQ(enabled, (std::vector<bool>{true, true, false}));
  g_variant_unref(children);
  g_variant_unref(reply);

  // Depth 0 is the root alone.
  reply = call("GetLayout", g_variant_new("(ii^as)", 0, 0, none));
  ASSERT_TRUE(reply);
  g_variant_get(reply, "(u(i@a{sv}@av))", nullptr, nullptr, nullptr, &children);
  EXPECT_EQ(g_variant_n_children(children), 0u);
  g_variant_unref(children);
  g_variant_unref(reply);
}

// Each row sends one event and states whether it gets a normal reply and which ids reach the
// handler. A disabled item and the root are answered but choose nothing; an id outside 0 to 3 is
// an error.
TEST_F(DbusMenuTest, AClickReachesTheHandlerOnceAndOnlyForAnEnabledItem) {
  struct Case {
    int id;
    const char* event;
    bool answered;
    std::vector<std::string> chosen;
  };
  const Case cases[] = {
      {1, "clicked", true, {"qx-open"}}, {2, "clicked", true, {"qx-under"}},
      {1, "hovered", true, {}},          {3, "clicked", true, {}},  // disabled
      {0, "clicked", true, {}},                                     // the root is no entry
      {4, "clicked", false, {}},                                    // no such item
      {-1, "clicked", false, {}},
  };
  for (const auto& c : cases) {
    // Otherwise an earlier row's click would count for this one.
    chosen_.clear();
    std::string error;
    GVariant* reply = event(c.id, c.event, &error);
    EXPECT_EQ(reply != nullptr, c.answered) << c.id << " " << c.event;
    if (reply) g_variant_unref(reply);
    if (!c.answered) {
      EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");
    }
    EXPECT_EQ(chosen_, c.chosen) << c.id << " " << c.event;
  }

  // A group of events: each click acts, each unknown id is listed back.
  chosen_.clear();
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  // The unsorted ids show that handlers run in the order of the events, and 9 in the middle that
  // an unknown id does not stop the rest.
  for (int id : {2, 9, 1})
    g_variant_builder_add(&events, "(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
  GVariant* reply = call("EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_TRUE(reply);
  GVariant* errors = g_variant_get_child_value(reply, 0);
  // Stops here on an empty list, which has no child to read below.
  ASSERT_EQ(g_variant_n_children(errors), 1u);
  gint32 bad = 0;
  g_variant_get_child(errors, 0, "i", &bad);
  EXPECT_EQ(bad, 9);
  g_variant_unref(errors);
  g_variant_unref(reply);
  EXPECT_EQ(chosen_, (std::vector<std::string>{"qx-under", "qx-open"}));
}

TEST_F(DbusMenuTest, PropertiesAndAboutToShowAnswerForKnownItemsOnly) {
  GVariant* reply = call("GetProperty", g_variant_new("(is)", 1, "label"));
  ASSERT_TRUE(reply);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  EXPECT_STREQ(g_variant_get_string(value, nullptr), "Open");
  g_variant_unref(value);
  g_variant_unref(reply);

  std::string error;
  // A known item without such a property and an id past the three items fail alike.
  EXPECT_FALSE(call("GetProperty", g_variant_new("(is)", 1, "icon-name"), &error));
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_FALSE(call("GetProperty", g_variant_new("(is)", 7, "label"), &error));

  reply = call("AboutToShow", g_variant_new("(i)", 0));
  ASSERT_TRUE(reply);
  // Starts TRUE, so the check passes only if the reply overwrites it.
  gboolean update = TRUE;
  g_variant_get(reply, "(b)", &update);
  EXPECT_FALSE(update) << "the menu never changes";
  g_variant_unref(reply);
  EXPECT_FALSE(call("AboutToShow", g_variant_new("(i)", 7), &error));

  // Every item's properties at once when no ids are named.
  const char* none[] = {nullptr};
  GVariantBuilder ids;
  // Nothing is added, so the builder yields an empty array of ids.
  g_variant_builder_init(&ids, G_VARIANT_TYPE("ai"));
  reply = call("GetGroupProperties", g_variant_new("(ai^as)", &ids, none));
  ASSERT_TRUE(reply);
  GVariant* rows = g_variant_get_child_value(reply, 0);
  // The root and the three items.
  EXPECT_EQ(g_variant_n_children(rows), 4u);
  g_variant_unref(rows);
  g_variant_unref(reply);
}

}  // namespace
}  // namespace qx::platform::dbus
