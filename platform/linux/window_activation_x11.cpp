#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/window_activation.h"

namespace qx::platform {
namespace {

// Windows of other programs may vanish while they are looked at; Xlib's default handler
// would end this process for the resulting error. While one of these calls runs, errors are
// ignored (every reply is checked instead); the previous handler (GDK's, in the desktop)
// comes back afterwards.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}
class IgnoredXErrors {
 public:
  IgnoredXErrors() : previous_(XSetErrorHandler(ignore_x_error)) {}
  ~IgnoredXErrors() { XSetErrorHandler(previous_); }
  IgnoredXErrors(const IgnoredXErrors&) = delete;
  IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

 private:
  XErrorHandler previous_;
};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

std::string window_title(Display* d, Window w) {
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 4096, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (type == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

// Client windows carry the title; with a reparenting window manager they sit one or two
// levels below the root, so search the tree breadth-first and stop at the first match.
Window find_titled(Display* d, Window root, const std::string& title) {
  std::vector<Window> level{root};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window parent : level) {
      Window r = 0, p = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, parent, &r, &p, &children, &n)) continue;
      for (unsigned i = 0; i < n; ++i) {
        if (window_title(d, children[i]) == title) {
          Window found = children[i];
          XFree(children);
          return found;
        }
        next.push_back(children[i]);
      }
      if (children) XFree(children);
    }
    level = std::move(next);
  }
  return 0;
}

bool has_window_manager(Display* d, Window root) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool ok = XGetWindowProperty(d, root, check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                     &after, &data) == Success &&
                  data && count == 1;
  if (data) XFree(data);
  return ok;
}

}  // namespace

bool activate_window_titled(std::string_view title) {
  IgnoredXErrors ignored;
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return false;
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  const Window w = find_titled(d, root, std::string(title));
  if (!w) return false;

  XMapRaised(d, w);  // restores an iconified or hidden window
  if (has_window_manager(d, root)) {
    // Ask the window manager, as a pager would (source indication 2).
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    // Without a window manager nobody else will hand out the focus.
    XSync(d, False);
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable)
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
  XSync(d, False);
  return true;
}

std::optional<std::string> foreground_program() {
  IgnoredXErrors ignored;
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  Display* d = display.get();
  auto window_property = [d](Window w, const char* name,
                             Atom type) -> std::optional<unsigned long> {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data && count == 1 && format == 32)
      value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
  };
  const auto active = window_property(DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || *active == 0) return std::nullopt;
  const auto pid = window_property(static_cast<Window>(*active), "_NET_WM_PID", XA_CARDINAL);
  if (!pid) return std::nullopt;
  char target[4096];
  const std::string link = "/proc/" + std::to_string(*pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  std::string path(target, static_cast<std::size_t>(n));
  std::string name = path.substr(path.rfind('/') + 1);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace qx::platform
