// The Updates window as GTK draws it: a button that cannot be used looks so. Each button's
// text and background are read from its computed style while enabled and while disabled, in
// the light and the dark theme; a screenshot of each goes to <build>/test-output/. The
// passphrase dialog that the window asks is its modal child, and goes when answered, when the
// window ends it and when the window itself goes.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/update_window.h"
#include "testing/window_capture.h"

namespace qx::platform {
namespace {

// Both tests drive the real Updates window. run_update_window hands the view to a setup callback,
// which stores its address, and on_shown then works through that pointer, so setup has to run
// first. Widgets are reached from outside the view: GTK's toplevels are searched by title, then
// the container tree is walked for buttons or entries. Each run ends by closing the view, and the
// next theme or case starts a new one.
constexpr char kTitle[] = "Quillmar School Desktop | Updates";

// Undoes the sRGB curve of each channel (0 to 1) and weights the results. The weights add up to 1,
// so white gives 1 and black 0. Alpha plays no part.
double luminance(const GdkRGBA& c) {
  auto linear = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
}

// The contrast ratio of text on a background, from 1 (none) to 21.
double contrast(const GdkRGBA& text, const GdkRGBA& background) {
  // The 0.05 keeps the divisor above zero: white on black gives 1.05 / 0.05 = 21. Dividing the
  // larger by the smaller makes the order of the two colours irrelevant.
  const double a = luminance(text) + 0.05, b = luminance(background) + 0.05;
  return std::max(a, b) / std::min(a, b);
}

// Searches depth first and returns the first match, or null. A toggle button with the same label
// is passed over, and a button without label text is searched like other containers.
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
  // Frees the list cells only; the children still belong to their container.
  g_list_free(children);
  return found;
}

struct Look {
  GdkRGBA text, background;
};

// Handles pending events first, so that a state change just made has reached the styles. The text
// colour comes from the button's child, which has a style context of its own, so the button must
// have a child.
Look look_of(GtkWidget* button) {
  while (gtk_events_pending()) gtk_main_iteration();
  Look look{};
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
  GtkStyleContext* text_style = gtk_widget_get_style_context(label);
  gtk_style_context_get_color(text_style, gtk_style_context_get_state(text_style), &look.text);
  GtkStyleContext* style = gtk_widget_get_style_context(button);
  GdkRGBA* background = nullptr;
  // GTK returns an allocated copy of the colour, which has to be freed. Without one, the
  // background keeps the zeros it was initialised with.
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
    // Set before the window is built. The setting belongs to the whole process and outlives this
    // pass.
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
        // The maintenance button has its own switch; for the others only the last argument of
        // set_action varies.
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
        // The limit is relative to the enabled contrast: at 10, the disabled text must be below 6
        // but not under 1.5.
        EXPECT_LT(off, on * 0.6) << "disabled text must be visibly fainter";
        EXPECT_GE(off, 1.5) << "disabled text must still be legible";
      }
      // Leaves disabled buttons beside an enabled one for the screenshot.
      view->set_action(UpdateAction::kInstall, true, false);
      view->set_action(UpdateAction::kCheck, true, false);
      view->set_action(UpdateAction::kDownload, true, true);
      view->set_maintenance(false);
      // Long enough for the display to show the new state.
      for (int i = 0; i < 50; ++i) {
        while (gtk_events_pending()) gtk_main_iteration();
        // Fifty rounds of 10 ms give about half a second, with events handled between the sleeps.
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

// Counts visible windows only, so a dialog that is merely hidden is also reported as gone.
GtkWidget* shown_toplevel(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next)
    if (const char* shown = gtk_window_get_title(GTK_WINDOW(t->data));
        shown && title == shown && gtk_widget_get_visible(GTK_WIDGET(t->data)))
      found = GTK_WIDGET(t->data);
  g_list_free(toplevels);
  return found;
}

void collect_entries(GtkWidget* widget, std::vector<GtkWidget*>& entries) {
  if (GTK_IS_ENTRY(widget)) entries.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c; c = c->next) collect_entries(GTK_WIDGET(c->data), entries);
  g_list_free(children);
}

// GLib takes a plain function and a pointer, so the pointer carries the std::function, which must
// outlive the timer.
gboolean run_once(gpointer step) {
  return (*static_cast<std::function<gboolean()>*>(step))();
}

TEST(UpdateWindowLook, ThePassphraseDialogIsTheWindowsOwnAndGoesWithIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  enum class End { kAnswered, kEndedByTheWindow, kWindowClosed };
  struct Case {
    const char* name;
    End end;
    // The expected result; empty when the dialog ends without an answer.
    std::optional<std::string> phrase;
  };
  const Case cases[] = {
      {"answered", End::kAnswered, "harbour lantern 1987 spruce"},
      {"ended by the window", End::kEndedByTheWindow, std::nullopt},
      {"the window closed", End::kWindowClosed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWindowView* view = nullptr;
    // Differs from every expected value, so a result that was never assigned fails the comparison.
    std::optional<std::string> phrase = "not answered";
    bool seen = false, owned = false, modal = false, gone = false;
    UpdateWindowEvents events;
    std::function<gboolean()> act = [&]() -> gboolean {
      GtkWidget* dialog = shown_toplevel(kPassphraseTitle);
      // The dialog is not up yet; look again at the next tick.
      if (!dialog) return G_SOURCE_CONTINUE;
      seen = true;
      owned =
          gtk_window_get_transient_for(GTK_WINDOW(dialog)) == GTK_WINDOW(shown_toplevel(kTitle));
      modal = gtk_window_get_modal(GTK_WINDOW(dialog));
      switch (c.end) {
        case End::kAnswered: {
          std::vector<GtkWidget*> entries;
          collect_entries(dialog, entries);
          // Every entry gets the same text, so the fields agree however many there are.
          for (GtkWidget* entry : entries) gtk_entry_set_text(GTK_ENTRY(entry), c.phrase->c_str());
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
          break;
        }
        case End::kEndedByTheWindow:
          view->end_passphrase();
          break;
        case End::kWindowClosed:
          view->close();
          break;
      }
      return G_SOURCE_REMOVE;
    };
    events.on_shown = [&] {
      // Must be set before the question is asked: ask_passphrase returns only with the outcome, so
      // the timer has to fire while it waits.
      g_timeout_add(100, run_once, &act);
      phrase = view->ask_passphrase({"Choose a recovery passphrase", true});
      // Checked before the calls below, so they cannot be what removed the dialog.
      gone = shown_toplevel(kPassphraseTitle) == nullptr;
      view->end_passphrase();  // nothing is open any more
      // When the case has already closed the window, this is a second close, which the view must
      // tolerate.
      view->close();
    };
    ASSERT_TRUE(run_update_window(events, [&](UpdateWindowView& v, PostToWindow) { view = &v; }));
    EXPECT_TRUE(seen);
    EXPECT_TRUE(owned);
    EXPECT_TRUE(modal);
    EXPECT_TRUE(gone);
    EXPECT_EQ(phrase, c.phrase);
  }
}

}  // namespace
}  // namespace qx::platform
