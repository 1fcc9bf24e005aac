// Web windows: a top-level window holding one web view, and the host that serves the
// application's own origin from embedded files. Every method runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/menus.h"

namespace qx::platform {

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request for `path` (always starting with '/') at the application's origin.
using AssetHandler = std::function<AssetResponse(std::string_view path)>;

// One call from a page through the command bridge. `from_own_page` is true only when the
// call came from the top frame of a page of the application's own origin; the bridge is
// injected nowhere else. Runs on the main thread.
struct BridgeCall {
  std::string window_label;
  std::string command;
  std::string args_json;  // the argument object as JSON text
  bool from_own_page = false;
};

// Answers a call exactly once, from any thread: resolve with JSON text, or reject with a
// text that the page receives as a plain string.
class BridgeReply {
 public:
  virtual ~BridgeReply() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string text) = 0;
};

using BridgeHandler = std::function<void(BridgeCall call, std::shared_ptr<BridgeReply> reply)>;

// The page-side entry point that the bridge installs on the application's own pages:
// `window.quillmarDesktop.invoke(name, args)` returns a promise of the result or rejects
// with the failure's text.
inline constexpr const char kBridgeGlobal[] = "quillmarDesktop";

struct WebHostOptions {
  std::string scheme;  // the application's own scheme, served on host "localhost"
  AssetHandler assets;
  BridgeHandler bridge;  // optional
  // Where the browser profile lives; empty keeps it in memory only.
  std::string data_directory;
  std::string cache_directory;
};

// What the window does with one address.
struct NavigationVerdict {
  bool allow = false;
  // Set only on a refused address: it runs, once, on the main thread, when the address turns
  // out to be a navigation of the window's top frame. A frame inside the page that asks for
  // the same address is refused and nothing runs. The request never reaches the address's
  // server either way.
  std::function<void()> top_frame_action;
};

struct WebWindowHooks {
  // Every navigation of the window, frames and redirects included, before it happens, and
  // every response and redirect target, whatever its scheme. Without a hook every navigation
  // is allowed.
  std::function<NavigationVerdict(const std::string& url)> decide_navigation;
  // A page asked for a new window. No window is ever opened; the hook sees the address.
  std::function<void(const std::string& url)> new_window_requested;
  std::function<void(const std::string& url)> load_finished;
  // Closing asked by the user or the window manager; true keeps the window open.
  std::function<bool()> close_requested;
};

struct WebWindowOptions {
  std::string label;
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool visible = true;
  bool centred = true;
  // Runs in every document of the window (all frames) before the page's own scripts.
  std::string init_script;
  // The window's icon, one PNG image per size; asked for once the event loop is idle.
  std::function<std::vector<std::string>()> icon_pngs;
  // Requested as soon as the web view exists, before the window is built around it, so the
  // web process starts while the window is made.
  std::string first_url;
  WebWindowHooks hooks;
};

struct SessionCookie {
  std::string name;
  std::string value;
  std::string host;  // the cookie is for exactly this host
  std::string path = "/";
  bool secure = true;
  bool http_only = true;
  bool same_site_strict = true;
};

struct CookieValue {
  std::string name;
  std::string value;
};

class WebWindow {
 public:
  virtual ~WebWindow() = default;
  virtual const std::string& label() const = 0;
  // The address the web view shows now; empty when it cannot be read.
  virtual std::optional<std::string> current_url() const = 0;
  virtual void navigate(const std::string& url) = 0;
  virtual void evaluate_script(const std::string& script) = 0;
  // Runs `body` as the body of an async function in the page and hands its awaited result
  // to `done` as JSON text; empty when it threw or the page went away.
  virtual void run_async_script(const std::string& body,
                                std::function<void(std::optional<std::string>)> done) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  // Brings the window to the front and gives it the focus.
  virtual void present() = 0;
  // Restores a minimised window and shows it, without taking the focus.
  virtual void restore() = 0;
  virtual bool is_foreground() const = 0;
  // Asks the user's attention (the task bar entry is marked as urgent) until the window is
  // active; nothing when it already is.
  virtual void request_attention() = 0;
  // Stores a session cookie (no expiry) for `host` in the window's profile and reads it back;
  // `done` gets true only when the cookie is there to be sent with the next request.
  virtual void set_session_cookie(const SessionCookie& cookie, std::function<void(bool)> done) = 0;
  // The cookies the window's profile would send with a request to `url`, in the order it
  // would send them; `done` gets nothing when they cannot be read.
  virtual void read_cookies(const std::string& url,
                            std::function<void(std::optional<std::vector<CookieValue>>)> done) = 0;
  // Clears every kind of browsing data of the window's profile; `done` gets the outcome.
  virtual void clear_browsing_data(std::function<void(bool)> done) = 0;
  virtual void set_hooks(WebWindowHooks hooks) = 0;
  // Puts a menu bar of `menus` above the web view, replacing any earlier one. Accelerators
  // act while any part of the window, the web view included, has the focus.
  virtual void set_menu_bar(const std::vector<Submenu>& menus, MenuHandler handler) = 0;
  // Changes the text of the menu bar's item or submenu of that id; an unknown id is ignored.
  virtual void set_menu_text(const std::string& id, const std::string& text) = 0;
  // The web view's print dialog with preview for the page shown; nothing when it cannot be.
  virtual void show_print_dialog() = 0;
  // Minimises the window, which stays in the window list.
  virtual void iconify() = 0;
};

class WebHost {
 public:
  virtual ~WebHost() = default;
  virtual std::unique_ptr<WebWindow> create_window(const WebWindowOptions& options) = 0;
};

// Chooses the rendering path (platform/rendering.h) and sets the toolkit's environment for
// it. Call once on the main thread before any other thread starts and before init_ui.
void prepare_ui();
// Opens the display and the toolkit (prepared first when prepare_ui has not run); false when
// no display is reachable.
bool init_ui(int* argc, char*** argv);
std::unique_ptr<WebHost> create_web_host(WebHostOptions options);

}  // namespace qx::platform
