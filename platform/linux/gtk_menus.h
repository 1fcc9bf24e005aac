// GTK menus built from the platform's menu descriptions, shared by the menu bar and the tray.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "platform/menus.h"

namespace qx::platform::gtk {

// A GtkMenu of `items` whose activation hands each item's id to `handler`; with an accel
// group, the items' accelerators are registered on it (and shown beside the labels).
GtkWidget* build_menu(const std::vector<MenuItem>& items, std::shared_ptr<MenuHandler> handler,
                      GtkAccelGroup* accelerators);

// "Ctrl+Shift+H" → GDK key value and modifiers; false when it cannot be read.
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* modifiers);

}  // namespace qx::platform::gtk
