// The tray item served over D-Bus as a StatusNotifier item (org.kde.StatusNotifierItem at
// /StatusNotifierItem) with its menu at /MenuBar (see dbus_menu.h), offered to the desktop's
// tray host through org.kde.StatusNotifierWatcher. The host turns a left click into Activate
// and a right click into the exported menu (or ContextMenu, where it draws no menu itself).
// The icon goes both as pixels and as a PNG file in a private folder of the user's runtime
// directory, for hosts that load it by name. Main thread only; no call waits: the bus, the
// watcher and every offer are asynchronous and cancelled with the tray.
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "common/safe_files.h"
#include "platform/linux/dbus_menu.h"
#include "platform/linux/gtk_menus.h"
#include "platform/menus.h"

namespace qx::platform {
namespace {

// Exports one tray item on the session bus and offers it to the tray host a limited number of
// times. The constructor only prepares the icon and asks for the bus; on_bus then registers the
// item, builds the menu and last starts the host watch, so that an offer cannot name an item that
// does not answer yet. Each appearance of the host begins a new run of offers, whose replies lead
// to shown_ or to a timed retry. Property reads are answered from members fixed at construction.
// Callbacks hold a bare pointer to the tray, so its destructor has to cancel or remove them.
constexpr char kIconFolder[] = "QuillmarSchool-tray";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// How long a tray host may take to answer an offer, and the pause before the next one.
constexpr int kOfferWithinMs = 3000;
// If every offer times out, one run takes 4 × 3000 ms of waiting plus 3 pauses of 1000 ms, about
// 15 seconds, and then rests until the host appears again.
constexpr guint kOfferAgainAfterMs = 1000;
// A host that is still starting may turn the first offers down.
constexpr int kOffersAtMost = 4;

// GDBus checks calls and reads against this text before the callbacks see them, so a new property
// or method needs an entry here as well as a branch in on_get_property or on_call.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The folder that holds the icon file, or empty when no runtime directory can take it.
std::string write_icon(const std::string& id, const std::string& png) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The id becomes a file name, so one that is not plain is refused, as is a runtime directory
  // that is not an absolute path.
  if (png.empty() || !runtime || runtime[0] != '/' || !files::is_plain_name(id)) return {};
  const std::string folder = std::string(runtime) + "/" + kIconFolder;
  auto opened = files::open_absolute_folder(folder, true, 0700);
  if (!files::ok(opened)) return {};
  // The file has to be named after the id, because on_get_property gives the id as IconName and
  // this folder as IconThemePath.
  if (!files::ok(files::write_atomically(std::get<0>(opened).get(), id + ".png", png, 0600)))
    return {};
  return folder;
}

// The icon as the protocol's pixmap: width, height and ARGB32 pixels in network byte order.
// Empty when the PNG cannot be read.
struct Pixmap {
  int width = 0, height = 0;
  std::string argb;
};
Pixmap decode_icon(const std::string& png) {
  Pixmap pixmap;
  if (png.empty()) return pixmap;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return pixmap;
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                            png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  // The image belongs to the loader, so it is not released here and its pixels must be copied
  // before the loader goes.
  GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (image && gdk_pixbuf_get_colorspace(image) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(image) == 8) {
    const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
    const int channels = gdk_pixbuf_get_n_channels(image);
    // Rows may end in padding, so a row starts at y × stride: 3 pixels of 3 channels fill 9 bytes,
    // yet with a stride of 12 the second row starts at byte 12.
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    pixmap = {width, height, {}};
    pixmap.argb.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        // Alpha goes first and red, green and blue follow as they lie: the bytes 10, 20, 30, 255
        // become 255, 10, 20, 30. An image without alpha counts as opaque.
        pixmap.argb += static_cast<char>(channels == 4 ? p[3] : 0xFF);
        pixmap.argb.append(reinterpret_cast<const char*>(p), 3);
      }
  }
  if (!read) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return pixmap;
}

// The fields connection_, registration_, menu_ and watch_ are filled in that order by on_bus. A
// step that fails there leaves the later ones empty, and shown() then stays false.
class StatusNotifierTray final : public Tray {
 public:
  explicit StatusNotifierTray(const TrayOptions& options)
      : options_(options),
        handler_(std::make_shared<MenuHandler>(options.on_item)),
        icon_folder_(write_icon(options.id, options.icon_png)),
        pixmap_(decode_icon(options.icon_png)),
        cancellable_(g_cancellable_new()) {
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_, on_bus, this);
  }
  ~StatusNotifierTray() override {
    // Cancelled first: an offer still under way then ends in the cancelled error, on which
    // on_offered returns without touching the freed tray.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (retry_) g_source_remove(retry_);
    if (watch_) g_bus_unwatch_name(watch_);
    menu_.reset();
    if (connection_) {
      if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
      g_object_unref(connection_);
    }
    if (popup_) {
      gtk_widget_destroy(popup_);
      g_object_unref(popup_);
    }
  }

  bool shown() const override { return shown_; }

 private:
  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GDBusConnection* connection = g_bus_get_finish(result, nullptr);
    // A cancelled get means the tray is gone; a failed one leaves the item unseen.
    if (!connection) return;
    auto* self = static_cast<StatusNotifierTray*>(data);
    if (g_cancellable_is_cancelled(self->cancellable_)) {
      g_object_unref(connection);
      return;
    }
    self->connection_ = connection;
    static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (!node) return;
    self->registration_ = g_dbus_connection_register_object(
        connection, kItemPath, g_dbus_node_info_lookup_interface(node, kItemInterface), &vtable,
        self, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (!self->registration_) return;
    self->menu_ = std::make_unique<dbus::DbusMenu>(connection, kMenuPath, self->options_.items,
                                                   self->handler_);
    // Started last, because a host that is already there leads straight to an offer and may read
    // the item and its menu at once.
    self->watch_ =
        g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_host_appeared, on_host_vanished, self, nullptr);
  }

  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    self->host_present_ = true;
    self->offers_left_ = kOffersAtMost;
    if (self->retry_) g_source_remove(self->retry_);
    self->retry_ = 0;
    self->offer();
  }
  static void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    // An offer may still be open here. Its reply finds host_present_ false, so it leaves the item
    // unshown and plans no retry.
    self->host_present_ = false;
    self->shown_ = false;
    if (self->retry_) g_source_remove(self->retry_);
    self->retry_ = 0;
  }

  void offer() {
    // Counted before sending: 4 falls to 3 with the first offer and to 0 with the fourth, after
    // which on_offered plans no more.
    --offers_left_;
    // The argument is an object path, not a bus name; this item claims no name, so the host has to
    // find it through the connection the call came from.
    g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", kItemPath), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kOfferWithinMs, cancellable_, on_offered, this);
  }
  static void on_offered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    // Tested before the error is freed and before data is used, since after a cancel data points
    // to a tray that no longer exists.
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (cancelled) return;  // the tray is gone
    auto* self = static_cast<StatusNotifierTray*>(data);
    if (reply) {
      // A host may accept and vanish before its reply is handled, and then the item is not shown.
      self->shown_ = self->host_present_;
      return;
    }
    if (self->host_present_ && self->offers_left_ > 0 && !self->retry_)
      self->retry_ = g_timeout_add(kOfferAgainAfterMs, on_retry, self);
  }
  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    // Cleared because this source ends on return: a stale id would be removed a second time later
    // and would keep on_offered from planning the next retry.
    self->retry_ = 0;
    if (self->host_present_) self->offer();
    return G_SOURCE_REMOVE;
  }

  // Each call gets exactly one answer, either the error or the empty reply. Scroll is accepted and
  // has no effect, and an unset on_event drops the click.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    const std::string name = method;
    if (name != "Activate" && name != "ContextMenu" && name != "SecondaryActivate" &&
        name != "Scroll")
      return g_dbus_method_invocation_return_error(
          invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s.", method);
    // The host has its answer before the program acts.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
      if (self->options_.on_event) self->options_.on_event(TrayEvent::activate);
    } else if (name == "SecondaryActivate") {
      if (self->options_.on_event) self->options_.on_event(TrayEvent::secondary_activate);
    } else if (name == "ContextMenu") {
      // Kept in members because GTK asks for the place through on_position. The introspection
      // declares both arguments as i, which the format relies on.
      g_variant_get(parameters, "(ii)", &self->menu_x_, &self->menu_y_);
      self->pop_up_menu();
    }
  }

  // For hosts that draw no menu of their own: the same entries as a GTK menu at the point the
  // host names. The call comes without an input event of this program's, which the newer
  // popup calls need to place a menu; the older one takes a position and the current time.
  void pop_up_menu() {
    if (!popup_) {
      popup_ = gtk::build_menu(options_.items, handler_, nullptr);
      g_object_ref_sink(popup_);
    }
    gtk_menu_popup(GTK_MENU(popup_), nullptr, nullptr, on_position, this, 0, GDK_CURRENT_TIME);
  }
  static void on_position(GtkMenu*, gint* x, gint* y, gboolean* push_in, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    *x = self->menu_x_;
    *y = self->menu_y_;
    *push_in = TRUE;
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    const std::string property = name;
    // Name and folder are given together or not at all, so no host is sent to a file that was not
    // written; the pixels remain as the other source.
    const bool named_icon = !self->icon_folder_.empty();
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(self->options_.id.c_str());
    if (property == "Title") return g_variant_new_string(self->options_.tooltip.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconName")
      return g_variant_new_string(named_icon ? self->options_.id.c_str() : "");
    if (property == "IconThemePath")
      return g_variant_new_string(named_icon ? self->icon_folder_.c_str() : "");
    if (property == "IconPixmap") return self->pixmaps();
    if (property == "OverlayIconName" || property == "AttentionIconName")
      return g_variant_new_string("");
    // The tooltip text goes into the title field, with icon name and body empty. The @ takes in
    // the ready value from pixmaps().
    if (property == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", self->pixmaps(), self->options_.tooltip.c_str(),
                           "");
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s.", name);
    return nullptr;
  }
  // Builds a new value at each read, holding one icon or, when the PNG could not be decoded, an
  // empty array.
  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (!pixmap_.argb.empty())
      g_variant_builder_add(&list, "(ii@ay)", pixmap_.width, pixmap_.height,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap_.argb.data(),
                                                      pixmap_.argb.size(), 1));
    return g_variant_builder_end(&list);
  }

  TrayOptions options_;
  std::shared_ptr<MenuHandler> handler_;
  std::string icon_folder_;
  Pixmap pixmap_;
  GCancellable* cancellable_;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  std::unique_ptr<dbus::DbusMenu> menu_;
  guint watch_ = 0;
  guint retry_ = 0;
  bool host_present_ = false;
  bool shown_ = false;
  int offers_left_ = 0;
  GtkWidget* popup_ = nullptr;
  gint32 menu_x_ = 0, menu_y_ = 0;
};

}  // namespace

std::unique_ptr<Tray> create_tray(const TrayOptions& options) {
  return std::make_unique<StatusNotifierTray>(options);
}

std::string encode_png(const std::vector<unsigned char>& rgba, int width, int height) {
  // Exactly 4 bytes per pixel are required, so 32 × 32 needs 4096. The product is taken in size_t,
  // where large sizes do not overflow int.
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return {};
  // The pixbuf borrows the caller's bytes without a copy or a release function, so it must be gone
  // before rgba is; it is released below.
  GdkPixbuf* image = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width,
                                              height, width * 4, nullptr, nullptr);
  if (!image) return {};
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string png;
  if (gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", nullptr, nullptr))
    png.assign(buffer, size);
  g_free(buffer);
  g_object_unref(image);
  return png;
}

}  // namespace qx::platform
