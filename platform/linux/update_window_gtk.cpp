// The Updates window in GTK 3: one column of six rows in a window of 720 × 590 (at least
// 610 × 525), coloured by the desktop theme (light, dark, or the system's own colours in
// high contrast).
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "platform/linux/passphrase_dialog_gtk.h"
#include "platform/update_window.h"

namespace qx::platform {
namespace {

// Runs the updates window with a main loop of its own, for as long as run_update_window is on the
// stack. The caller's ready function gets the view and a way to post work before the window
// appears; setters then change the widgets, while clicks, preference changes, close requests and
// the first showing go back through the events. Everything turns on the destruction of the GTK
// window: on_destroy clears window_ and the alive flag and ends the loop, after which setters
// return early and posted work is dropped. The widgets are touched on the window's thread, which
// other threads reach through the post function.
constexpr char kUpdatesTitle[] = "Quillmar School Desktop | Updates";

enum class Theme { kLight, kDark, kHighContrast };

// A high-contrast name is tested first, so it wins over the dark preference. GTK has to be
// initialised before this runs, since the settings belong to the default screen.
Theme current_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  gchar* name = nullptr;
  gboolean prefer_dark = FALSE;
  g_object_get(settings, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme", &prefer_dark,
               nullptr);
  const std::string theme = name ? name : "";
  g_free(name);
  if (theme.rfind("HighContrast", 0) == 0) return Theme::kHighContrast;
  // Adwaita-dark counts as dark by its ending. The length test keeps the subtraction from going
  // below zero, and a name that is only -dark does not match.
  if (prefer_dark || (theme.size() > 5 && theme.compare(theme.size() - 5, 5, "-dark") == 0))
    return Theme::kDark;
  return Theme::kLight;
}

std::string theme_css(Theme theme) {
  // High contrast sets no colours at all, so the desktop's own stay in force; add_button leaves
  // out its style classes then too.
  if (theme == Theme::kHighContrast) return ".qx-heading, .qx-card-title { font-weight: bold; }";
  const bool dark = theme == Theme::kDark;
  const std::string window = dark ? "rgb(22,30,44)" : "rgb(241,245,251)";
  const std::string text = dark ? "rgb(232,239,252)" : "rgb(21,34,56)";
  const std::string muted = dark ? "rgb(171,189,212)" : "rgb(72,91,119)";
  const std::string card = dark ? "rgb(33,45,63)" : "rgb(255,255,255)";
  const std::string accent = dark ? "rgb(112,153,255)" : "rgb(30,74,195)";
  const std::string on_accent = dark ? "rgb(13,24,44)" : "rgb(255,255,255)";
  const std::string disabled_text = dark ? "rgb(110,125,148)" : "rgb(138,152,173)";
  const std::string disabled_background = dark ? "rgb(28,38,54)" : "rgb(233,238,245)";
  // Order matters between the action and accent rules: they are equally specific, so the accent
  // wins by coming later. The :disabled rules are more specific and beat both wherever they stand.
  return "window.qx-updates { background-color: " + window + "; color: " + text +
         "; font-size: 10pt; }\n"
         ".qx-muted { color: " +
         muted +
         "; }\n"
         ".qx-card, .qx-card textview, .qx-card textview text { background-color: " +
         card +
         "; }\n"
         ".qx-card textview text { color: " +
         muted +
         "; }\n"
         "button.qx-action { background-image: none; background-color: " +
         card + "; color: " + text + "; border: 1px solid " + muted +
         "; padding: 3px 8px; min-height: 28px; }\n"
         "button.qx-accent { background-color: " +
         accent + "; color: " + on_accent + "; border-color: " + accent +
         "; }\n"
         // A button that cannot be used shows so: faint text on the window's colour, in
         // place of the card's, and no accent.
         "button.qx-action:disabled, button.qx-action:disabled label { color: " +
         disabled_text +
         "; }\n"
         "button.qx-action:disabled { background-color: " +
         disabled_background + "; border-color: " + disabled_text +
         "; }\n"
         "checkbutton { color: " +
         text +
         "; }\n"
         "progressbar trough, progressbar progress { min-height: 9px; }\n"
         "progressbar progress { background-color: " +
         accent + "; }\n";
}

// Size and weight are Pango attributes on the label itself, so they win over the sheet's 10pt: 23
// points become 23 × 1024 = 23552 Pango units. The halign places the widget in its row, the xalign
// the text within the widget.
GtkWidget* label(const char* text, int points, bool bold, const char* css_class) {
  GtkWidget* widget = gtk_label_new(text);
  gtk_widget_set_halign(widget, GTK_ALIGN_START);
  gtk_label_set_xalign(GTK_LABEL(widget), 0);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_size_new(points * PANGO_SCALE));
  if (bold) pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(widget), attributes);
  pango_attr_list_unref(attributes);
  if (css_class) gtk_style_context_add_class(gtk_widget_get_style_context(widget), css_class);
  return widget;
}

// The order is left, top, right, bottom. Left and right are set as start and end, so they swap in
// a right-to-left locale.
void margins(GtkWidget* w, int left, int top, int right, int bottom) {
  gtk_widget_set_margin_start(w, left);
  gtk_widget_set_margin_top(w, top);
  gtk_widget_set_margin_end(w, right);
  gtk_widget_set_margin_bottom(w, bottom);
}

class GtkUpdateWindow final : public UpdateWindowView {
 public:
  // Builds the whole widget tree but does not show the window, so that ready can fill it in before
  // run() does. The window's handlers are connected at the end, when the widgets they reach exist.
  GtkUpdateWindow(const UpdateWindowEvents& events, Theme theme) : events_(events), theme_(theme) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kUpdatesTitle);
    gtk_window_set_default_size(GTK_WINDOW(window_), 720, 590);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    GdkGeometry geometry{};
    geometry.min_width = 610;
    geometry.min_height = 525;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_style_context_add_class(gtk_widget_get_style_context(window_), "qx-updates");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, theme_css(theme).c_str(), -1, nullptr);
    // Added for the screen because a provider on one widget's style context does not reach that
    // widget's children.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    margins(column, 23, 18, 23, 16);
    gtk_container_add(GTK_CONTAINER(window_), column);
    gtk_box_pack_start(GTK_BOX(column), label("Desktop updates", 23, true, nullptr), FALSE, FALSE,
                       0);
    installed_ = label("", 10, false, "qx-muted");
    gtk_box_pack_start(GTK_BOX(column), installed_, FALSE, FALSE, 0);

    // Summary card.
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(card), "qx-card");
    margins(card, 3, 12, 3, 9);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    margins(inner, 15, 12, 15, 12);
    gtk_container_add(GTK_CONTAINER(card), inner);
    status_title_ = label("", 13, true, nullptr);
    gtk_box_pack_start(GTK_BOX(inner), status_title_, FALSE, FALSE, 0);
    status_ = label("", 10, false, "qx-muted");
    gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
    // The tiny width in characters keeps long status text from widening the window: the label asks
    // for little and wraps within the width that hexpand and the fill alignment give it. The fill
    // also replaces the start alignment set by label().
    gtk_label_set_max_width_chars(GTK_LABEL(status_), 1);
    gtk_widget_set_hexpand(status_, TRUE);
    gtk_widget_set_halign(status_, GTK_ALIGN_FILL);
    atk_object_set_name(gtk_widget_get_accessible(status_), "Update status");
    gtk_box_pack_start(GTK_BOX(inner), status_, FALSE, FALSE, 0);
    bar_ = gtk_progress_bar_new();
    gtk_widget_set_size_request(bar_, -1, 9);
    margins(bar_, 3, 8, 3, 3);
    // run() calls show_all on the contents; without this the bar would appear before show_progress
    // asks for it.
    gtk_widget_set_no_show_all(bar_, TRUE);
    atk_object_set_name(gtk_widget_get_accessible(bar_), "Update progress");
    gtk_box_pack_start(GTK_BOX(inner), bar_, FALSE, FALSE, 0);
    GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    margins(actions, 0, 8, 0, 0);
    gtk_box_pack_start(GTK_BOX(inner), actions, FALSE, FALSE, 0);
    add_button(actions, UpdateAction::kInstall, "Restart and install", true);
    add_button(actions, UpdateAction::kDownload, "Download update", false);
    add_button(actions, UpdateAction::kCheck, "Check for updates", false);
    add_button(actions, UpdateAction::kCancel, "Cancel download", false);
    add_button(actions, UpdateAction::kReopen, "Reopen Desktop", false);
    gtk_box_pack_start(GTK_BOX(column), card, FALSE, FALSE, 0);

    // Details card.
    GtkWidget* details_card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_style_context_add_class(gtk_widget_get_style_context(details_card), "qx-card");
    GtkWidget* details_inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    margins(details_inner, 15, 8, 15, 8);
    gtk_box_pack_start(GTK_BOX(details_card), details_inner, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(details_inner), label("Release details", 11, true, nullptr), FALSE,
                       FALSE, 0);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    // With no sideways scrolling the text has to wrap, and the WORD_CHAR mode below also breaks a
    // word longer than the line.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_ALWAYS);
    details_ = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(details_), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(details_), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(details_), GTK_WRAP_WORD_CHAR);
    atk_object_set_name(gtk_widget_get_accessible(details_),
                        "Installed versions and release notes");
    gtk_container_add(GTK_CONTAINER(scroller), details_);
    gtk_box_pack_start(GTK_BOX(details_inner), scroller, TRUE, TRUE, 0);
    // The one row of the column packed to expand, so extra window height goes to the release
    // notes.
    gtk_box_pack_start(GTK_BOX(column), details_card, TRUE, TRUE, 0);

    // Preferences row: the heading above the three boxes, so that wide fonts fit.
    GtkWidget* prefs = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    margins(prefs, 0, 11, 0, 0);
    gtk_box_pack_start(GTK_BOX(prefs), label("Automatic updates", 10, true, nullptr), FALSE, FALSE,
                       0);
    GtkWidget* boxes = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    check_ = gtk_check_button_new_with_label("Check automatically");
    download_ = gtk_check_button_new_with_label("Download on unmetered connections");
    notify_ = gtk_check_button_new_with_label("Notify when ready");
    for (GtkWidget* box : {check_, download_, notify_})
      gtk_box_pack_start(GTK_BOX(boxes), box, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(prefs), boxes, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), prefs, FALSE, FALSE, 0);

    // Maintenance row.
    maintenance_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    margins(maintenance_, 0, 3, 0, 0);
    add_button(maintenance_, UpdateAction::kRepair, "Check and repair runtime", false);
    add_button(maintenance_, UpdateAction::kApply, "Apply runtime update", false);
    gtk_box_pack_start(GTK_BOX(column), maintenance_, FALSE, FALSE, 0);

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_mapped), this);
  }

  ~GtkUpdateWindow() override {
    if (pulse_) g_source_remove(pulse_);
  }

  void run() {
    // Buttons that are not offered are hidden before the window takes its size.
    gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window_)));
    for (auto& [action, button] : buttons_) apply_visibility(action);
    gtk_widget_show(window_);
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }

  std::shared_ptr<bool> alive() const { return alive_; }

  // Once the window is destroyed its widgets are gone: every call below does nothing then.

  void set_installed_version(const std::string& text) override {
    if (!window_) return;
    gtk_label_set_text(GTK_LABEL(installed_), text.c_str());
  }
  void set_status_title(const std::string& text) override {
    if (!window_) return;
    gtk_label_set_text(GTK_LABEL(status_title_), text.c_str());
  }
  void set_status(const std::string& text) override {
    if (!window_) return;
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
  }
  void set_details(const std::string& text) override {
    if (!window_) return;
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(details_)), text.c_str(), -1);
  }
  void hide_progress() override {
    if (!window_) return;
    stop_pulse();
    gtk_widget_hide(bar_);
  }
  void show_progress(std::optional<int> percent) override {
    if (!window_) return;
    // Zero is a known percentage and not the same as none: 0 gives an empty bar, 45 a fraction of
    // 0.45, and no value a moving bar. Repeated calls without a value keep the one timer, since
    // pulse_ is already set.
    if (percent) {
      stop_pulse();
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), *percent / 100.0);
    } else if (!pulse_) {
      pulse_ = g_timeout_add(100, on_pulse, bar_);
    }
    gtk_widget_show(bar_);
  }
  void set_action(UpdateAction action, bool visible, bool enabled) override {
    if (!window_) return;
    // Kept apart from the widget's own state, because show_all in run() overrides that. An action
    // without a button makes at() throw.
    visible_[action] = visible;
    gtk_widget_set_sensitive(buttons_.at(action), enabled);
    apply_visibility(action);
  }
  void set_action_label(UpdateAction action, const std::string& text) override {
    if (!window_) return;
    gtk_button_set_label(GTK_BUTTON(buttons_.at(action)), text.c_str());
  }
  void set_maintenance(bool enabled) override {
    // Works on the whole row, so a button in it is usable only while both this and its own flag
    // from set_action are on.
    if (window_) gtk_widget_set_sensitive(maintenance_, enabled);
  }
  void set_preferences(bool check, bool download, bool notify) override {
    if (!window_) return;
    // After the first call the handlers are attached, and a changed box then emits toggled;
    // loading_ keeps on_toggled from reporting the program's own changes as the user's.
    loading_ = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check_), check);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(download_), download);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(notify_), notify);
    loading_ = false;
    // Attached only now, so that loading never writes.
    if (!preferences_attached_) {
      preferences_attached_ = true;
      for (GtkWidget* box : {check_, download_, notify_})
        g_signal_connect(box, "toggled", G_CALLBACK(on_toggled), this);
    }
  }
  void set_preferences_unreadable() override {
    if (!window_) return;
    for (GtkWidget* box : {check_, download_, notify_}) {
      // The mixed look claims neither on nor off, and the user cannot toggle the disabled box, so
      // no made-up value gets reported.
      gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(box), TRUE);
      gtk_widget_set_sensitive(box, FALSE);
    }
  }
  // The question belongs to the window: it is destroyed with it (the desktop quit while it
  // was open), and then the answer is Cancel.
  bool confirm(const std::string& caption, const std::string& text) override {
    if (!window_) return false;
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window_),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_INFO, GTK_BUTTONS_OK_CANCEL, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // Held until it has been destroyed, whoever destroys it.
    g_object_ref(dialog);
    bool destroyed = false;
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) {
                       *static_cast<bool*>(flag) = true;
                     }),
                     &destroyed);
    // Runs a nested loop, in which setters, posted work and even the window's destruction can
    // happen. If the dialog is destroyed meanwhile, the answer is GTK_RESPONSE_NONE.
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    if (!destroyed) {
      // The handler points to a local variable, so it is taken off while that variable still
      // exists.
      g_signal_handlers_disconnect_by_data(dialog, &destroyed);
      gtk_widget_destroy(dialog);
    }
    g_object_unref(dialog);
    return window_ && answer == GTK_RESPONSE_OK;
  }
  // Owned like the confirmation: the window's going takes it along, and then the answer is
  // nothing.
  std::optional<std::string> ask_passphrase(const PassphraseRequest& request) override {
    if (!window_) return std::nullopt;
    return gtk::run_passphrase_dialog(GTK_WINDOW(window_), request, &passphrase_);
  }
  void end_passphrase() override {
    // Sends the open dialog the Cancel response from outside, without waiting for the user. With
    // no dialog open it does nothing.
    if (passphrase_) gtk_dialog_response(GTK_DIALOG(passphrase_), GTK_RESPONSE_CANCEL);
  }
  void close() override {
    // Destroying the window directly emits no delete-event, so on_close_request is not asked here;
    // on_destroy does the rest.
    if (window_) gtk_widget_destroy(window_);
  }

 private:
  void add_button(GtkWidget* row, UpdateAction action, const char* text, bool accent) {
    GtkWidget* button = gtk_button_new_with_label(text);
    if (theme_ != Theme::kHighContrast) {
      GtkStyleContext* style = gtk_widget_get_style_context(button);
      gtk_style_context_add_class(style, "qx-action");
      if (accent) gtk_style_context_add_class(style, "qx-accent");
    }
    gtk_widget_set_size_request(button, -1, 34);
    // The action travels on the button as an integer in the pointer, so on_clicked serves all
    // buttons and nothing needs freeing. An action can have one button only, since the maps are
    // keyed by it.
    g_object_set_data(G_OBJECT(button), "qx-action", GINT_TO_POINTER(static_cast<int>(action)));
    g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), this);
    gtk_box_pack_start(GTK_BOX(row), button, FALSE, FALSE, 0);
    buttons_[action] = button;
    visible_[action] = true;
  }
  void apply_visibility(UpdateAction action) {
    gtk_widget_set_visible(buttons_.at(action), visible_[action]);
  }
  void stop_pulse() {
    if (pulse_) g_source_remove(pulse_);
    pulse_ = 0;
  }

  static gboolean on_pulse(gpointer bar) {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    return G_SOURCE_CONTINUE;
  }
  static void on_clicked(GtkButton* button, gpointer data) {
    auto* self = static_cast<GtkUpdateWindow*>(data);
    const auto action = static_cast<UpdateAction>(
        GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "qx-action")));
    if (self->events_.on_action) self->events_.on_action(action);
  }
  // Reports all three boxes, whichever one changed, so the receiver gets the full set of
  // preferences.
  static void on_toggled(GtkToggleButton*, gpointer data) {
    auto* self = static_cast<GtkUpdateWindow*>(data);
    if (self->loading_ || !self->events_.on_preferences) return;
    self->events_.on_preferences(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(self->check_)),
                                 gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(self->download_)),
                                 gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(self->notify_)));
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkUpdateWindow*>(data);
    // With no handler set the window may close. GTK reads the result the other way round: TRUE
    // stops the closing.
    const bool allow = !self->events_.on_close_request || self->events_.on_close_request();
    return allow ? FALSE : TRUE;
  }
  // Runs however the window goes, by the user's closing it or by close(). Clearing window_ makes
  // the setters do nothing, clearing the flag drops posted work, the pulse timer must not outlive
  // its bar, and ending the loop lets run() return.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkUpdateWindow*>(data);
    self->window_ = nullptr;
    *self->alive_ = false;
    self->stop_pulse();
    if (self->loop_) g_main_loop_quit(self->loop_);
  }
  static gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkUpdateWindow*>(data);
    // A map-event can come again when the window is hidden and shown once more, so on_shown is
    // reported for the first one only.
    if (!self->shown_) {
      self->shown_ = true;
      if (self->events_.on_shown) self->events_.on_shown();
    }
    return FALSE;
  }

  // Only a reference: the caller's events must outlive the window. run_update_window meets this by
  // blocking until the window is gone.
  const UpdateWindowEvents& events_;
  Theme theme_;
  GtkWidget* window_ = nullptr;
  GtkWidget *installed_ = nullptr, *status_title_ = nullptr, *status_ = nullptr;
  GtkWidget *bar_ = nullptr, *details_ = nullptr, *maintenance_ = nullptr;
  GtkWidget *check_ = nullptr, *download_ = nullptr, *notify_ = nullptr;
  GtkWidget* passphrase_ = nullptr;  // the passphrase dialog while it is open
  std::map<UpdateAction, GtkWidget*> buttons_;
  std::map<UpdateAction, bool> visible_;
  guint pulse_ = 0;
  bool loading_ = false;
  bool preferences_attached_ = false;
  bool shown_ = false;
  GMainLoop* loop_ = nullptr;
  // Shared, because posted work holds on to the flag and may be looked at after this object is
  // gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct Posted {
  std::function<void()> work;
  std::shared_ptr<bool> alive;
};

gboolean run_posted(gpointer data) {
  // Takes over the object allocated by post, so it is freed whether the work runs or not.
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  // Judged when the work's turn comes, not when it was posted.
  if (*posted->alive) posted->work();
  return G_SOURCE_REMOVE;
}

}  // namespace

// Blocks until the window is destroyed. False means that GTK could not start, for instance without
// a display, and ready has not been called then.
bool run_update_window(const UpdateWindowEvents& events,
                       const std::function<void(UpdateWindowView&, PostToWindow)>& ready) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkUpdateWindow window(events, current_theme());
  std::shared_ptr<bool> alive = window.alive();
  // `alive` is only read on the window's thread, where it is also cleared.
  PostToWindow post = [alive](std::function<void()> work) {
    // While the loop runs, work from another thread is queued for it, but work posted from the
    // window's own thread runs at once, before post returns. The true below means handed over, not
    // carried out.
    g_main_context_invoke(nullptr, run_posted, new Posted{std::move(work), alive});
    return true;
  };
  ready(window, post);
  window.run();
  // Work posted after the end runs against a dead flag and does nothing.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return true;
}

}  // namespace qx::platform
