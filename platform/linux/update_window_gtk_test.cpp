// The Updates window as GTK draws it: a button that cannot be used looks so. Each button's
// text and background are read from its computed style while enabled and while disabled, in
// the light and the dark theme; a screenshot of each goes to <build>/test-output/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/update_window.h"
#include "testing/window_capture.h"

namespace qx::platform {
namespace {

constexpr char kTitle[] = "Quillmar School Desktop | Updates";

double luminance(const GdkRGBA& c) {
  auto linear = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
}

// The contrast ratio of text on a background, from 1 (none) to 21.
double contrast(const GdkRGBA& text, const GdkRGBA& background) {
  const double a = luminance(text) + 0.05, b = luminance(background) + 0.05;
  return std::max(a, b) / std::min(a, b);
}

GtkWidget* find_button(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_BUTTON(widget) && !GTK_IS_TOGGLE_BUTTON(widget)) {
    const char* text = gtk_button_get_label(GTK_BUTTON(widget));
    if (text && label == text) return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next)
    found = find_button(GTK_WIDGET(c->data), label);
  g_list_free(children);
  return found;
}

struct Look {
  GdkRGBA text, background;
};

Look look_of(GtkWidget* button) {
  while (gtk_events_pending()) gtk_main_iteration();
  Look look{};
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
  GtkStyleContext* text_style = gtk_widget_get_style_context(label);
  gtk_style_context_get_color(text_style, gtk_style_context_get_state(text_style), &look.text);
  GtkStyleContext* style = gtk_widget_get_style_context(button);
  GdkRGBA* background = nullptr;
  gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &background,
                        nullptr);
  if (background) {
    look.background = *background;
    gdk_rgba_free(background);
  }
  return look;
}

TEST(UpdateWindowLook, DisabledButtonsLookDisabled) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    UpdateWindowView* view = nullptr;
    UpdateWindowEvents events;
    events.on_shown = [&] {
      GtkWidget* window = nullptr;
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* t = toplevels; t; t = t->next)
        if (const char* title = gtk_window_get_title(GTK_WINDOW(t->data));
            title && std::string(title) == kTitle)
          window = GTK_WIDGET(t->data);
      g_list_free(toplevels);
      ASSERT_NE(window, nullptr);
      struct Case {
        const char* label;
        UpdateAction action;
      };
      // The accent button, a plain one, and one of the maintenance row.
      for (const Case& c : {Case{"Restart and install", UpdateAction::kInstall},
                            Case{"Check for updates", UpdateAction::kCheck},
                            Case{"Apply runtime update", UpdateAction::kApply}}) {
        SCOPED_TRACE(c.label);
        GtkWidget* button = find_button(window, c.label);
        ASSERT_NE(button, nullptr);
        auto enable = [&](bool on) {
          if (c.action == UpdateAction::kApply) {
            view->set_maintenance(on);
          } else {
            view->set_action(c.action, true, on);
          }
        };
        enable(true);
        const Look enabled = look_of(button);
        enable(false);
        const Look disabled = look_of(button);
        const double on = contrast(enabled.text, enabled.background);
        const double off = contrast(disabled.text, disabled.background);
        EXPECT_GE(on, 4.5) << "enabled text must be easy to read";
        EXPECT_LT(off, on * 0.6) << "disabled text must be visibly fainter";
        EXPECT_GE(off, 1.5) << "disabled text must still be legible";
      }
      view->set_action(UpdateAction::kInstall, true, false);
      view->set_action(UpdateAction::kCheck, true, false);
      view->set_action(UpdateAction::kDownload, true, true);
      view->set_maintenance(false);
      // Long enough for the display to show the new state.
      for (int i = 0; i < 50; ++i) {
        while (gtk_events_pending()) gtk_main_iteration();
        g_usleep(10000);
      }
      testing::capture_window(kTitle, std::filesystem::path(QX_BINARY_DIR) / "test-output" /
                                          (std::string("updates-window-disabled-") +
                                           (dark ? "dark" : "light") + ".png"));
      view->close();
    };
    ASSERT_TRUE(run_update_window(events, [&](UpdateWindowView& v, PostToWindow) {
      view = &v;
      v.set_status_title("Checking for updates");
      v.set_status("Please wait.");
    }));
  }
}

}  // namespace
}  // namespace qx::platform
