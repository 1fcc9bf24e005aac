/*
 * Reports a titled window's geometry, hints, icon sizes and focus, counts the windows sharing a
 * title, and hides a window or asks it to close. The id that find_window puts in its facts is the
 * X window id that hide_window and request_close take. No state is kept between calls: each public
 * function opens its own connection.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/x11_support.h"
#include "platform/window_query.h"

namespace qx::platform {
namespace {

// Climbs from w through its parents. The root ends the climb before it is compared, and a failed
// query, as for a vanished window, gives false.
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
  x11::IgnoredErrors ignored;
  x11::DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  Display* d = display.get();
  const Window found = x11::find_titled(d, title);
  if (!found) return std::nullopt;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, found, &attrs)) return std::nullopt;
  WindowFacts facts;
  facts.id = found;
  facts.width = attrs.width;
  facts.height = attrs.height;
  Window child = 0;
  // attrs.x and attrs.y are relative to the parent, which may be a window manager's frame, so the
  // window's origin is translated to root coordinates.
  XTranslateCoordinates(d, found, DefaultRootWindow(d), 0, 0, &facts.x, &facts.y, &child);
  facts.viewable = attrs.map_state == IsViewable;
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(d, found, &hints, &supplied) && (hints.flags & PMinSize)) {
    facts.min_width = hints.min_width;
    facts.min_height = hints.min_height;
  }
  if (XWMHints* wm_hints = XGetWMHints(d, found)) {
    facts.urgent = (wm_hints->flags & XUrgencyHint) != 0;
    XFree(wm_hints);
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, found, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 22, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    // Width, height, then width × height pixels, for each image in turn.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    // A 16 × 16 image takes 2 + 256 values, so the next image's width is at index 258.
    for (unsigned long i = 0; i + 2 <= count;) {
      const unsigned long width = values[i], height = values[i + 1];
      facts.icon_sizes.push_back(static_cast<int>(width));
      i += 2 + width * height;
    }
  }
  if (data) XFree(data);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // None is 0 and PointerRoot is 1, so only larger values name a window. The focus may sit on a
  // descendant of the found window.
  facts.focused = focus > PointerRoot && is_same_or_ancestor(d, found, focus);
  return facts;
}

bool hide_window(std::uint64_t id) {
  x11::IgnoredErrors ignored;
  x11::DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  XUnmapWindow(display.get(), static_cast<Window>(id));
  // From here the keyboard focus follows the pointer.
  XSetInputFocus(display.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(display.get(), False);
  return true;
}

bool request_close(std::uint64_t id) {
  x11::IgnoredErrors ignored;
  x11::DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  Display* d = display.get();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(id);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the message goes to the client that created the window, which decides
  // itself whether to close.
  XSendEvent(d, static_cast<Window>(id), False, NoEventMask, &ev);
  XSync(d, False);
  return true;
}

int count_windows_titled(std::string_view title) {
  x11::IgnoredErrors ignored;
  x11::DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return 0;
  int count = 0;
  // Returning false keeps the walk going, so every visited window is compared.
  x11::each_window(display.get(), [&](Window w) {
    count += x11::window_title(display.get(), w) == title;
    return false;
  });
  return count;
}

}  // namespace qx::platform
