// The tray item as a StatusNotifier item (Ayatana AppIndicator): the menu is exported over
// D-Bus and shown by the desktop's tray host. The icon is handed over as a PNG file in a
// private folder of the user's runtime directory, because the host loads it by name.
#include <libayatana-appindicator/app-indicator.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common/safe_files.h"
#include "platform/linux/gtk_menus.h"
#include "platform/menus.h"

namespace qx::platform {
namespace {

constexpr char kIconFolder[] = "QuillmarSchool-tray";

// The folder that holds the icon file, or empty when no runtime directory can take it.
std::string write_icon(const std::string& id, const std::string& png) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (png.empty() || !runtime || runtime[0] != '/' || !files::is_plain_name(id)) return {};
  const std::string folder = std::string(runtime) + "/" + kIconFolder;
  auto opened = files::open_absolute_folder(folder, true, 0700);
  if (!files::ok(opened)) return {};
  if (!files::ok(files::write_atomically(std::get<0>(opened).get(), id + ".png", png, 0600)))
    return {};
  return folder;
}

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
// How long a tray host may take to accept the item before the item is built anew.
constexpr guint kRegisterWithinMs = 3000;
constexpr int kRebuildsAtMost = 3;

class AppIndicatorTray final : public Tray {
 public:
  explicit AppIndicatorTray(const TrayOptions& options)
      : options_(options), icon_folder_(write_icon(options.id, options.icon_png)) {
    build_indicator();
    // The indicator library starts its watch for the tray host and its own bus connection as
    // two separate asynchronous steps; when the host's answer comes first, the item is never
    // offered to that host. A host that is present but has not taken the item in time gets a
    // freshly built one.
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                              on_host_appeared, on_host_vanished, this, nullptr);
  }
  ~AppIndicatorTray() override {
    g_bus_unwatch_name(watch_);
    if (check_) g_source_remove(check_);
    drop_indicator();
  }

  bool shown() const override { return shown_; }

 private:
  void build_indicator() {
    indicator_ =
        app_indicator_new(options_.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // No XEmbed status icon in its place while no tray host takes the item: that icon's window
    // would bear the main window's title, which the single-instance gate searches for.
    APP_INDICATOR_GET_CLASS(indicator_)->fallback = nullptr;
    if (!icon_folder_.empty()) {
      app_indicator_set_icon_theme_path(indicator_, icon_folder_.c_str());
      app_indicator_set_icon_full(indicator_, options_.id.c_str(), options_.tooltip.c_str());
    }
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(on_connection_changed), this);
    // A menu of its own for each indicator: the exported menu keeps its state on the widgets.
    menu_ =
        gtk::build_menu(options_.items, std::make_shared<MenuHandler>(options_.on_item), nullptr);
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  void drop_indicator() {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
    g_object_unref(menu_);
    indicator_ = nullptr;
    menu_ = nullptr;
    shown_ = false;
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
    static_cast<AppIndicatorTray*>(self)->shown_ = connected;
  }
  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    if (self->check_) g_source_remove(self->check_);
    self->rebuilds_ = 0;
    self->check_ = g_timeout_add(kRegisterWithinMs, on_check, self);
  }
  static void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    if (self->check_) g_source_remove(self->check_);
    self->check_ = 0;
  }
  static gboolean on_check(gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    if (self->shown_ || self->rebuilds_ >= kRebuildsAtMost) {
      self->check_ = 0;
      return G_SOURCE_REMOVE;
    }
    ++self->rebuilds_;
    self->drop_indicator();
    self->build_indicator();
    return G_SOURCE_CONTINUE;
  }

  TrayOptions options_;
  std::string icon_folder_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool shown_ = false;
  guint watch_ = 0;
  guint check_ = 0;
  int rebuilds_ = 0;
};

}  // namespace

std::unique_ptr<Tray> create_tray(const TrayOptions& options) {
  return std::make_unique<AppIndicatorTray>(options);
}

std::string encode_png(const std::vector<unsigned char>& rgba, int width, int height) {
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return {};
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
