/*
 * Searches the window tree by title: find_titled passes a visitor to each_window and reads each
 * title through window_title. While an IgnoredErrors lives, a window that vanishes midway yields
 * an empty title or no children instead of ending the process.
 */
#include "platform/linux/x11_support.h"

#include <vector>

namespace qx::platform::x11 {
namespace {

int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

// The handler is process-wide, so nested instances must end in reverse order.
IgnoredErrors::IgnoredErrors() : previous_(XSetErrorHandler(ignore_error)) {}
IgnoredErrors::~IgnoredErrors() {
  XSetErrorHandler(previous_);
}

std::string window_title(Display* d, Window w) {
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length counts 32-bit units, so at most 16384 bytes of a title are read.
  if (XGetWindowProperty(d, w, net_wm_name, 0, 4096, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (type == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

void each_window(Display* d, const std::function<bool(Window)>& visit) {
  std::vector<Window> level{DefaultRootWindow(d)};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window parent : level) {
      Window r = 0, p = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, parent, &r, &p, &children, &n)) continue;
      // Copied so that Xlib's list is already freed when a visit ends the walk early.
      std::vector<Window> found(children, children + n);
      if (children) XFree(children);
      for (Window child : found) {
        if (visit(child)) return;
        next.push_back(child);
      }
    }
    level = std::move(next);
  }
}

Window find_titled(Display* d, std::string_view title) {
  Window found = 0;
  each_window(d, [&](Window w) {
    if (window_title(d, w) != title) return false;
    found = w;
    return true;
  });
  return found;
}

}  // namespace qx::platform::x11
