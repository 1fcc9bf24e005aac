#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/window_query.h"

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
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

std::string title_of(Display* d, Window w) {
  const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

template <class F>
void each_window(Display* d, Window root, F&& visit) {
  std::vector<Window> level{root};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window parent : level) {
      Window r = 0, p = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, parent, &r, &p, &children, &n)) continue;
      for (unsigned i = 0; i < n; ++i) {
        visit(children[i]);
        next.push_back(children[i]);
      }
      if (children) XFree(children);
    }
    level = std::move(next);
  }
}

bool is_same_or_ancestor(Display* d, Window ancestor, Window w) {
  while (w && w != DefaultRootWindow(d)) {
    if (w == ancestor) return true;
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return false;
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

}  // namespace

std::optional<WindowFacts> find_window(std::string_view title) {
  IgnoredXErrors ignored;
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  Display* d = display.get();
  Window found = 0;
  each_window(d, DefaultRootWindow(d), [&](Window w) {
    if (!found && title_of(d, w) == title) found = w;
  });
  if (!found) return std::nullopt;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, found, &attrs)) return std::nullopt;
  WindowFacts facts;
  facts.id = found;
  facts.width = attrs.width;
  facts.height = attrs.height;
  Window child = 0;
  XTranslateCoordinates(d, found, DefaultRootWindow(d), 0, 0, &facts.x, &facts.y, &child);
  facts.viewable = attrs.map_state == IsViewable;
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(d, found, &hints, &supplied) && (hints.flags & PMinSize)) {
    facts.min_width = hints.min_width;
    facts.min_height = hints.min_height;
  }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  facts.focused = focus > PointerRoot && is_same_or_ancestor(d, found, focus);
  return facts;
}

bool hide_window(std::uint64_t id) {
  IgnoredXErrors ignored;
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  XUnmapWindow(display.get(), static_cast<Window>(id));
  XSetInputFocus(display.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(display.get(), False);
  return true;
}

bool request_close(std::uint64_t id) {
  IgnoredXErrors ignored;
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  Display* d = display.get();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(id);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, static_cast<Window>(id), False, NoEventMask, &ev);
  XSync(d, False);
  return true;
}

int count_windows_titled(std::string_view title) {
  IgnoredXErrors ignored;
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return 0;
  int count = 0;
  each_window(display.get(), DefaultRootWindow(display.get()),
              [&](Window w) { count += title_of(display.get(), w) == title; });
  return count;
}

}  // namespace qx::platform
