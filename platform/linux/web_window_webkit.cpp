#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/random_id.h"
#include "platform/linux/gtk_menus.h"
#include "platform/linux/rendering_facts.h"
#include "platform/linux/route_guard_messages.h"
#include "platform/linux/route_guard_staging.h"
#include "platform/linux/route_guard_window.h"
#include "platform/linux/web_downloads_webkit.h"
#include "platform/main_loop.h"
#include "platform/rendering.h"
#include "platform/web_window.h"

// Last: Xlib defines names (Status, None) that other headers use.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace qx::platform {
namespace {

// ---- asset scheme -------------------------------------------------------------------------

struct SchemeData {
  std::string scheme;
  AssetHandler assets;
};

void finish_with(WebKitURISchemeRequest* request, AssetResponse response) {
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status),
                                        soup_status_get_phrase(response.status));
  if (!response.mime.empty())
    webkit_uri_scheme_response_set_content_type(reply, response.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* data = static_cast<SchemeData*>(user_data);
  // Only host "localhost" without a port is the application's origin.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const bool own_origin = uri && g_uri_get_host(uri) &&
                          std::strcmp(g_uri_get_host(uri), "localhost") == 0 &&
                          g_uri_get_port(uri) == -1;
  const char* raw_path = uri ? g_uri_get_path(uri) : nullptr;
  const std::string path(raw_path && raw_path[0] ? raw_path : "/");
  if (uri) g_uri_unref(uri);
  if (!own_origin) {
    finish_with(request, AssetResponse{.status = 404, .mime = "text/plain", .body = "Not found"});
    return;
  }
  finish_with(request, data->assets(path));
}

// ---- command bridge ----------------------------------------------------------------------
//
// The handler is reachable from every page, but only the application's own pages (top frame,
// own origin) get the user script that knows this process's random token; a call without it
// is marked as not coming from an own page. WebKit delivers a page's messages and its
// navigation requests in order, and a page that navigates away cannot learn the token.

struct BridgeData {
  std::string own_origin_pattern;  // "quillmar://localhost/*"
  std::string token;
  BridgeHandler handler;
};

std::string bridge_script(const std::string& token) {
  return "(() => {\n"
         "  const handler = window.webkit.messageHandlers.qx;\n"
         "  const token = '" +
         token +
         "';\n"
         "  const invoke = (command, args) =>\n"
         "    handler.postMessage({ token, command, args: args === undefined ? {} : args })\n"
         "      .then((r) => (r.ok ? r.value : Promise.reject(r.error)));\n"
         "  Object.defineProperty(window, '" +
         std::string(kBridgeGlobal) +
         "', {\n"
         "    value: Object.freeze({ invoke }), writable: false, configurable: false });\n"
         "})();\n";
}

class WebKitBridgeReply final : public BridgeReply {
 public:
  WebKitBridgeReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : pending_(new Pending{webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(context))}) {}
  ~WebKitBridgeReply() override {
    // An unanswered call is still answered, so the page's promise never hangs.
    if (pending_) post(R"({"ok":false,"error":"The desktop could not answer this call."})");
  }
  void resolve(std::string json) override {
    post(R"({"ok":true,"value":)" + (json.empty() ? std::string("null") : json) + "}");
  }
  void reject(std::string text) override {
    post(nlohmann::json{{"ok", false}, {"error", text}}.dump());
  }

 private:
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  static void finish(Pending* pending, const std::string& envelope) {
    JSCValue* value = jsc_value_new_from_json(pending->context, envelope.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
  }

  // Answers once; WebKit objects are touched on the main thread only.
  void post(std::string envelope) {
    Pending* pending = std::exchange(pending_, nullptr);
    if (!pending) return;
    if (on_main_thread()) {
      finish(pending, envelope);
      return;
    }
    post_to_main([pending, envelope = std::move(envelope)] { finish(pending, envelope); });
  }

  Pending* pending_;
};

struct WindowBridge {
  BridgeData* host;
  std::string label;
};

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer user_data) {
  auto* window = static_cast<WindowBridge*>(user_data);
  BridgeData* bridge = window->host;
  auto answer = std::make_shared<WebKitBridgeReply>(reply, jsc_value_get_context(value));
  gchar* text = jsc_value_to_json(value, 0);
  nlohmann::json message = nlohmann::json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  BridgeCall call;
  call.window_label = window->label;
  if (message.is_object()) {
    const auto token = message.find("token");
    const auto command = message.find("command");
    const auto args = message.find("args");
    call.from_own_page = !bridge->token.empty() && token != message.end() && token->is_string() &&
                         *token == bridge->token;
    if (command != message.end() && command->is_string()) call.command = *command;
    call.args_json = args != message.end() ? args->dump() : "{}";
  }
  bridge->handler(std::move(call), std::move(answer));
  return TRUE;
}

// ---- window -------------------------------------------------------------------------------

class WebKitWindow final : public WebWindow {
 public:
  WebKitWindow(WebKitWebContext* context, BridgeData* bridge, const WebWindowOptions& options)
      : label_(options.label), bridge_{bridge, options.label}, hooks_(options.hooks) {
    // The view first: it starts the network process, and its first load the web process,
    // which then start while the window is built around the view.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (bridge && bridge->handler) {
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "qx",
                                                                             nullptr);
      g_signal_connect(content, "script-message-with-reply-received::qx",
                       G_CALLBACK(on_bridge_message), &bridge_);
      const std::string source = bridge_script(bridge->token);
      const char* allow[] = {bridge->own_origin_pattern.c_str(), nullptr};
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    if (!options.init_script.empty()) {
      WebKitUserScript* guard =
          webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, guard);
      webkit_user_script_unref(guard);
    }
    content_ = content;
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr)));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (rendering_choice().path == RenderingPath::kSoftware)
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Every request for a new window reaches the new-window hook, which refuses it; WebKit's
    // own popup blocker would otherwise drop script requests before the hook sees them.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    route_guard_ = std::make_unique<RouteGuard>(view_);
    if (!options.first_url.empty()) navigate(options.first_url);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, options.title.c_str());
    gtk_window_set_default_size(window_, options.width, options.height);
    if (options.min_width > 0 || options.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = options.min_width;
      geometry.min_height = options.min_height;
      gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (options.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    // Decoding and sending the icons would hold up the first load and the window's showing;
    // they follow once the loop is idle.
    if (options.icon_pngs) {
      icon_pngs_ = options.icon_pngs;
      icon_source_ = g_idle_add(
          [](gpointer self) {
            auto* me = static_cast<WebKitWindow*>(self);
            me->icon_source_ = 0;
            me->set_icon(std::exchange(me->icon_pngs_, {})());
            return G_SOURCE_REMOVE;
          },
          this);
    }
    // A column: the menu bar, when one is set, above the web view.
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    g_object_unref(view_);  // the box holds it now
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show(box_);
    accelerators_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accelerators_);

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active_changed), this);
    gtk_widget_show(GTK_WIDGET(view_));
    // Another program that maps the hidden window (a second start) gets it shown through GTK;
    // GTK would otherwise withdraw a window it believes hidden again.
    gtk_widget_realize(GTK_WIDGET(window_));
    gdk_window_add_filter(gtk_widget_get_window(GTK_WIDGET(window_)), on_x_event, this);
    if (options.visible) gtk_widget_show(GTK_WIDGET(window_));
  }

  ~WebKitWindow() override {
    route_guard_.reset();
    if (present_source_) g_source_remove(present_source_);
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)))
      gdk_window_remove_filter(gdk, on_x_event, this);
    g_object_unref(accelerators_);
    if (icon_source_) g_source_remove(icon_source_);
    g_signal_handlers_disconnect_by_data(content_, &bridge_);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
    g_object_unref(content_);
  }

  const std::string& label() const override { return label_; }

  std::optional<std::string> current_url() const override {
    const gchar* uri = webkit_web_view_get_uri(view_);
    if (!uri) return std::nullopt;
    // While the guard fails a route's request the view names the refused address for a
    // moment; the page shown is still the one before it.
    if (g_strcmp0(uri, route_guard::kDeadAddress) == 0) return shown_url_;
    return std::string(uri);
  }

  void navigate(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }

  void evaluate_script(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void run_async_script(const std::string& body,
                        std::function<void(std::optional<std::string>)> done) override {
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::optional<std::string>)>> callback(
              static_cast<std::function<void(std::optional<std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            g_clear_error(&error);
            (*callback)(std::nullopt);
            return;
          }
          std::optional<std::string> json;
          if (jsc_value_is_undefined(value)) {
            json = "null";
          } else if (gchar* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
          }
          g_object_unref(value);
          (*callback)(std::move(json));
        },
        pending);
  }

  void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
  void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  bool visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
  void present() override {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
  }
  void set_hooks(WebWindowHooks hooks) override { hooks_ = std::move(hooks); }

  void set_menu_bar(const std::vector<Submenu>& menus, MenuHandler handler) override {
    if (menu_bar_) gtk_widget_destroy(menu_bar_);
    // Accelerators of the replaced bar go with it.
    gtk_window_remove_accel_group(window_, accelerators_);
    g_object_unref(accelerators_);
    accelerators_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accelerators_);
    auto shared = std::make_shared<MenuHandler>(std::move(handler));
    menu_bar_ = gtk_menu_bar_new();
    for (const auto& submenu : menus) {
      GtkWidget* top = gtk_menu_item_new_with_label(submenu.label.c_str());
      if (!submenu.id.empty()) gtk_widget_set_name(top, submenu.id.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top),
                                gtk::build_menu(submenu.items, shared, accelerators_));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar_), top);
      gtk_widget_show(top);
    }
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    gtk_widget_show(menu_bar_);
  }

  void set_menu_text(const std::string& id, const std::string& text) override {
    if (!menu_bar_) return;
    GList* tops = gtk_container_get_children(GTK_CONTAINER(menu_bar_));
    for (GList* t = tops; t; t = t->next) {
      GtkWidget* top = GTK_WIDGET(t->data);
      if (id == gtk_widget_get_name(top)) gtk_menu_item_set_label(GTK_MENU_ITEM(top), text.c_str());
      GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top));
      if (!menu) continue;
      GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
      for (GList* i = items; i; i = i->next)
        if (id == gtk_widget_get_name(GTK_WIDGET(i->data)))
          gtk_menu_item_set_label(GTK_MENU_ITEM(i->data), text.c_str());
      g_list_free(items);
    }
    g_list_free(tops);
  }

  void show_print_dialog() override {
    WebKitPrintOperation* operation = webkit_print_operation_new(view_);
    // The dialog runs its own loop until the user prints or cancels.
    webkit_print_operation_run_dialog(operation, window_);
    g_object_unref(operation);
  }

  void iconify() override { gtk_window_iconify(window_); }

  void restore() override {
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
  }
  bool is_foreground() const override { return gtk_window_is_active(window_); }
  // The request lasts until the window is active; an activation still on its way clears it.
  void request_attention() override {
    if (!gtk_window_is_active(window_)) gtk_window_set_urgency_hint(window_, TRUE);
  }

  void set_session_cookie(const SessionCookie& cookie, std::function<void(bool)> done) override {
    WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_)));
    SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(),
                                       cookie.host.c_str(), cookie.path.c_str(), -1);
    soup_cookie_set_secure(soup, cookie.secure);
    soup_cookie_set_http_only(soup, cookie.http_only);
    soup_cookie_set_same_site_policy(
        soup, cookie.same_site_strict ? SOUP_SAME_SITE_POLICY_STRICT : SOUP_SAME_SITE_POLICY_LAX);
    struct Pending {
      WebKitCookieManager* manager;
      SessionCookie cookie;
      std::function<void(bool)> done;
    };
    auto* pending = new Pending{manager, cookie, std::move(done)};
    g_object_ref(manager);
    webkit_cookie_manager_add_cookie(
        manager, soup, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                       &error)) {
            g_clear_error(&error);
            p->done(false);
            g_object_unref(p->manager);
            delete p;
            return;
          }
          // Read it back as the next request to the host would send it.
          const std::string uri = "https://" + p->cookie.host + p->cookie.path;
          webkit_cookie_manager_get_cookies(
              p->manager, uri.c_str(), nullptr,
              [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                GError* error = nullptr;
                GList* cookies = webkit_cookie_manager_get_cookies_finish(
                    WEBKIT_COOKIE_MANAGER(source), result, &error);
                g_clear_error(&error);
                bool found = false;
                for (GList* c = cookies; c; c = c->next) {
                  auto* each = static_cast<SoupCookie*>(c->data);
                  found = found || (p->cookie.name == soup_cookie_get_name(each) &&
                                    p->cookie.value == soup_cookie_get_value(each));
                }
                g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                g_object_unref(p->manager);
                p->done(found);
              },
              p);
        },
        pending);
    soup_cookie_free(soup);
  }

  void read_cookies(const std::string& url,
                    std::function<void(std::optional<std::vector<CookieValue>>)> done) override {
    WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_)));
    using Done = std::function<void(std::optional<std::vector<CookieValue>>)>;
    struct Pending {
      WebKitCookieManager* manager;
      Done done;
    };
    g_object_ref(manager);
    webkit_cookie_manager_get_cookies(
        manager, url.c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* error = nullptr;
          GList* cookies = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                    result, &error);
          g_object_unref(p->manager);
          if (error) {
            g_clear_error(&error);
            p->done(std::nullopt);
            return;
          }
          std::vector<CookieValue> found;
          for (GList* c = cookies; c; c = c->next) {
            auto* each = static_cast<SoupCookie*>(c->data);
            found.push_back({soup_cookie_get_name(each), soup_cookie_get_value(each)});
          }
          g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          p->done(std::move(found));
        },
        new Pending{manager, std::move(done)});
  }

  void clear_browsing_data(std::function<void(bool)> done) override {
    WebKitWebsiteDataManager* manager =
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_));
    auto* pending = new std::function<void(bool)>(std::move(done));
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool)>> callback(
              static_cast<std::function<void(bool)>*>(data));
          GError* error = nullptr;
          const gboolean ok = webkit_website_data_manager_clear_finish(
              WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
          g_clear_error(&error);
          (*callback)(ok);
        },
        pending);
  }

 private:
  void set_icon(const std::vector<std::string>& pngs) {
    GList* icons = nullptr;
    for (const auto& png : pngs) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (!loader) continue;
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                  nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader))
          icons = g_list_append(icons, g_object_ref(image));
      }
      g_object_unref(loader);
    }
    if (icons) gtk_window_set_icon_list(window_, icons);
    g_list_free_full(icons, g_object_unref);
  }

  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
    const gchar* uri = webkit_web_view_get_uri(view);
    if (uri && g_strcmp0(uri, route_guard::kDeadAddress) != 0)
      static_cast<WebKitWindow*>(self)->shown_url_ = uri;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* me = static_cast<WebKitWindow*>(self);
    if (event != WEBKIT_LOAD_FINISHED) return;
    // The end of a route's load, which the guard failed: the page that was there stays, and
    // has not loaded again.
    if (std::exchange(me->route_load_failed_, false)) return;
    const gchar* uri = webkit_web_view_get_uri(view);
    me->last_finished_ = uri ? uri : "";
    me->recovering_ = false;
    if (me->hooks_.load_finished) me->hooks_.load_finished(uri ? uri : "");
  }

  NavigationVerdict verdict(const std::string& url) const {
    if (!hooks_.decide_navigation) return {.allow = true};
    return hooks_.decide_navigation(url);
  }
  // Judged for showing only: an action it carries is never run from here.
  bool allowed(const std::string& url) const { return verdict(url).allow; }

  // Shows the last page that finished loading again, after a refused address replaced it.
  void return_to_last_page() {
    if (!last_finished_.empty()) webkit_web_view_load_uri(view_, last_finished_.c_str());
  }

  // WebKit follows a redirect to another scheme (data:, about:, javascript:, file:) without
  // asking first and reports it as a failed load with that address; an error page would then
  // replace the school's page. The address is judged like any navigation.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer self) {
    auto* me = static_cast<WebKitWindow*>(self);
    // A navigation the hook refused, or a download: already judged.
    if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      return TRUE;
    if (g_strcmp0(uri, route_guard::kDeadAddress) == 0) {
      me->route_load_failed_ = true;
      return TRUE;
    }
    // A route the main frame asked for whose request failed before the guard could tell.
    me->route_guard_->main_frame_failed(uri ? uri : "");
    if (me->allowed(uri ? uri : "")) return FALSE;  // WebKit's error page
    // Once committed, the page that asked for the redirect is gone.
    if (event != WEBKIT_LOAD_STARTED) me->return_to_last_page();
    return TRUE;
  }

  // A redirect to file: ends the web process before any signal names the address. The last
  // page comes back once; a page that takes the process down again stays down.
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    gpointer self) {
    auto* me = static_cast<WebKitWindow*>(self);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || me->recovering_) return;
    me->recovering_ = true;
    me->return_to_last_page();
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    auto* me = static_cast<WebKitWindow*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Every response is judged by its own address, whatever its scheme; an allowed one
      // gets WebKit's default handling (shown, or saved as a download).
      auto* judged = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(judged);
      const gchar* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
      if (me->route_guard_->take_response(
              uri ? uri : "",
              webkit_response_policy_decision_is_main_frame_main_resource(judged))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (me->allowed(uri ? uri : "")) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      if (me->hooks_.new_window_requested) me->hooks_.new_window_requested(url);
      return TRUE;
    }
    NavigationVerdict verdict = me->verdict(url);
    // Which frame asks is known only once its request is under way.
    if (!verdict.allow && verdict.top_frame_action) {
      me->route_guard_->hold(decision, url, std::move(verdict.top_frame_action));
      return TRUE;
    }
    if (verdict.allow)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // No page ever gets a second web view. Script requests (window.open) arrive here rather
  // than as a policy decision; the hook sees them all the same.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    auto* me = static_cast<WebKitWindow*>(self);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (me->hooks_.new_window_requested) me->hooks_.new_window_requested(uri ? uri : "");
    return nullptr;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* me = static_cast<WebKitWindow*>(self);
    if (!me->hooks_.close_requested) return FALSE;
    return me->hooks_.close_requested() ? TRUE : FALSE;
  }

  // Once the user has the window, its request for attention has been answered.
  static void on_active_changed(GtkWindow* window, GParamSpec*, gpointer) {
    if (gtk_window_is_active(window)) gtk_window_set_urgency_hint(window, FALSE);
  }

  static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* me = static_cast<WebKitWindow*>(self);
    const auto* event = static_cast<XEvent*>(native);
    if (event->type == MapNotify && !gtk_widget_get_visible(GTK_WIDGET(me->window_)) &&
        !me->present_source_)
      me->present_source_ = g_idle_add(
          [](gpointer self) -> gboolean {
            auto* me = static_cast<WebKitWindow*>(self);
            me->present_source_ = 0;
            me->present();
            return G_SOURCE_REMOVE;
          },
          me);
    return GDK_FILTER_CONTINUE;
  }

  std::string label_;
  WindowBridge bridge_;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accelerators_ = nullptr;
  guint present_source_ = 0;
  WebKitUserContentManager* content_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebWindowHooks hooks_;
  std::string last_finished_;  // the address of the last page that finished loading
  bool recovering_ = false;    // reloading it after the web process ended
  std::unique_ptr<RouteGuard> route_guard_;
  bool route_load_failed_ = false;
  std::optional<std::string> shown_url_;  // the view's address, the guard's refused one aside  //
                                          // the guard ended the main frame's load of a route
  std::function<std::vector<std::string>()> icon_pngs_;  // until the idle loop sets them
  guint icon_source_ = 0;
};

class WebKitHost final : public WebHost {
 public:
  explicit WebKitHost(WebHostOptions options)
      : scheme_(new SchemeData{options.scheme, std::move(options.assets)}),
        bridge_(new BridgeData{options.scheme + "://localhost/*", new_token(),
                               std::move(options.bridge)}) {
    WebKitWebsiteDataManager* manager =
        options.data_directory.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", options.data_directory.c_str(),
                                              "base-cache-directory",
                                              options.cache_directory.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    if (route_guard_)
      webkit_web_context_set_web_extensions_directory(context_, route_guard_->folder().c_str());
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    save_downloads_safely(context_);
    webkit_web_context_register_uri_scheme(context_, scheme_->scheme.c_str(), serve_asset,
                                           scheme_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme_->scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_->scheme.c_str());
  }
  ~WebKitHost() override { g_object_unref(context_); }

  std::unique_ptr<WebWindow> create_window(const WebWindowOptions& options) override {
    return std::make_unique<WebKitWindow>(context_, bridge_.get(), options);
  }

 private:
  static std::string new_token() {
    auto id = random_id();
    return id ? *id : std::string();  // no token: no page can use the bridge
  }

  std::unique_ptr<SchemeData> scheme_;
  std::unique_ptr<BridgeData> bridge_;
  // Before the context, which loads it into each web process, and gone after it.
  std::unique_ptr<StagedRouteGuard> route_guard_ = StagedRouteGuard::stage();
  WebKitWebContext* context_ = nullptr;
};

bool ui_prepared = false;

}  // namespace

void prepare_ui() {
  ui_prepared = true;
  // The window search and activation of the single-instance gate speak X11.
  setenv("GDK_BACKEND", "x11", 1);
  const RenderingChoice choice = choose_rendering();
  record_rendering_choice(choice);
  // Without it GTK loads the software GL stack at start only to find no use for it. A value
  // the user set stays.
  if (choice.path == RenderingPath::kSoftware) {
    setenv("GDK_GL", "disable", 0);
    keep_gl_drivers_out_of_this_process();
  }
}

bool init_ui(int* argc, char*** argv) {
  if (!ui_prepared) prepare_ui();
  if (rendering_choice().path == RenderingPath::kSoftware) {
    // WebKit warns on every start that GTK has no GL; on this path that is the intent.
    g_log_set_handler(
        nullptr, G_LOG_LEVEL_WARNING,
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
          if (!g_str_has_prefix(message, "Disabled hardware acceleration because GTK failed"))
            g_log_default_handler(domain, level, message, nullptr);
        },
        nullptr);
  }
  return gtk_init_check(argc, argv);
}

std::unique_ptr<WebHost> create_web_host(WebHostOptions options) {
  return std::make_unique<WebKitHost>(std::move(options));
}

}  // namespace qx::platform
