/*
 * Turns menu descriptions into GTK menus and written shortcuts into GDK keys. Each item carries
 * its own id and a share of one handler on its activate signal, which a click and a registered
 * accelerator both raise, so both reach the handler the same way.
 */
#include "platform/linux/gtk_menus.h"

#include <string>

namespace qx::platform::gtk {
namespace {

struct ItemData {
  std::string id;
  std::shared_ptr<MenuHandler> handler;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  // Either the pointer or the function it holds may be empty; the item then does nothing.
  if (item->handler && *item->handler) (*item->handler)(item->id);
}

}  // namespace

bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* modifiers) {
  std::string gtk_form;
  std::string rest = text;
  // Each pass takes one modifier off the front. For "Ctrl++" the first plus is at index 4 of 6
  // characters, so Ctrl is removed and "+" is left, which ends the loop as the key.
  for (;;) {
    const auto plus = rest.find('+');
    // A lone "+" at the end is the key itself, not a separator.
    if (plus == std::string::npos || plus == rest.size() - 1) break;
    const std::string modifier = rest.substr(0, plus);
    if (modifier == "Ctrl")
      gtk_form += "<Control>";
    else if (modifier == "Shift")
      gtk_form += "<Shift>";
    else if (modifier == "Alt")
      gtk_form += "<Alt>";
    else
      return false;
    rest = rest.substr(plus + 1);
  }
  if (rest == ",")
    gtk_form += "comma";
  else if (rest == "+")
    gtk_form += "plus";
  else if (rest.size() == 1)
    gtk_form += static_cast<char>(g_ascii_tolower(rest[0]));
  else
    gtk_form += rest;
  gtk_accelerator_parse(gtk_form.c_str(), key, modifiers);
  // GTK reports text it cannot parse as key 0.
  return *key != 0;
}

GtkWidget* build_menu(const std::vector<MenuItem>& items, std::shared_ptr<MenuHandler> handler,
                      GtkAccelGroup* accelerators) {
  GtkWidget* menu = gtk_menu_new();
  if (accelerators) gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
  for (const auto& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_name(widget, item.id.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    // Owned by the signal connection, whose destroy callback deletes it.
    auto* data = new ItemData{item.id, handler};
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(on_activate), data,
        [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
    guint key = 0;
    GdkModifierType modifiers{};
    if (accelerators && !item.accelerator.empty() &&
        parse_accelerator(item.accelerator, &key, &modifiers))
      gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers,
                                 GTK_ACCEL_VISIBLE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  return menu;
}

}  // namespace qx::platform::gtk
