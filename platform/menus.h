// Native menus: a menu bar of submenus for a window, the tray's menu, and the tray icon.
// Items are plain text items identified by an id; choosing one, or pressing its accelerator,
// hands the id to the menu's handler on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qx::platform {

struct MenuItem {
  std::string id;
  std::string label;
  // "Ctrl+Shift+H", "F5", "Ctrl+," …; empty for none.
  std::string accelerator;
  bool enabled = true;
};

struct Submenu {
  std::string label;
  std::vector<MenuItem> items;
  // Names the submenu for set_menu_text; empty for none.
  std::string id;
};

using MenuHandler = std::function<void(const std::string& id)>;

// What the tray host reports of a click on the icon itself: `activate` for the primary (left)
// button, `secondary_activate` for the middle one. The right button opens the tray menu.
enum class TrayEvent { activate, secondary_activate };

struct TrayOptions {
  std::string id;
  std::string tooltip;
  // The icon as a PNG image; empty for none.
  std::string icon_png;
  std::vector<MenuItem> items;
  MenuHandler on_item;
  // Clicks on the icon, on the main thread.
  std::function<void(TrayEvent)> on_event;
};

// A status-notifier tray item. While no tray host has taken it, it cannot be seen.
// Main thread only, like everything it calls back.
class Tray {
 public:
  virtual ~Tray() = default;
  // True while a tray host (a status-notifier watcher) has registered the item.
  virtual bool shown() const = 0;
};

// Main thread. Empty when the tray item cannot be made.
std::unique_ptr<Tray> create_tray(const TrayOptions& options);

// A PNG image of 8-bit RGBA pixels, rows from top to bottom; empty when it cannot be made.
std::string encode_png(const std::vector<unsigned char>& rgba, int width, int height);

}  // namespace qx::platform
