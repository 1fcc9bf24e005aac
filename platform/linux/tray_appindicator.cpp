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

class AppIndicatorTray final : public Tray {
 public:
  explicit AppIndicatorTray(const TrayOptions& options) {
    const std::string icon_folder = write_icon(options.id, options.icon_png);
    indicator_ =
        app_indicator_new(options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // No XEmbed status icon in its place while no tray host takes the item: that icon's window
    // would bear the main window's title, which the single-instance gate searches for.
    APP_INDICATOR_GET_CLASS(indicator_)->fallback = nullptr;
    if (!icon_folder.empty()) {
      app_indicator_set_icon_theme_path(indicator_, icon_folder.c_str());
      app_indicator_set_icon_full(indicator_, options.id.c_str(), options.tooltip.c_str());
    }
    app_indicator_set_title(indicator_, options.tooltip.c_str());
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(on_connection_changed), this);
    auto handler = std::make_shared<MenuHandler>(options.on_item);
    menu_ = gtk::build_menu(options.items, handler, nullptr);
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~AppIndicatorTray() override {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
    g_object_unref(menu_);
  }

  bool shown() const override { return shown_; }

 private:
  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
    static_cast<AppIndicatorTray*>(self)->shown_ = connected;
  }

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool shown_ = false;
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
