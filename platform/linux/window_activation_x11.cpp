/*
 * Brings a window found by its title to the front, and names the program behind the active window.
 * Each of the two public functions opens its own display connection and closes it on return.
 * Errors stay ignored until after that close, because locals are destroyed in reverse order.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/x11_support.h"
#include "platform/window_activation.h"

namespace qx::platform {
namespace {

// XGetWindowProperty also returns Success for a missing property, so the real test is that exactly
// one window id came back.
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
  x11::IgnoredErrors ignored;
  x11::DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  const Window w = x11::find_titled(d, title);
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
    // Goes to the root with the substructure masks, since that is where a window manager listens
    // for such requests.
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    // Without a window manager nobody else will hand out the focus.
    XSync(d, False);
    // The sync above lets the server handle the mapping first; focusing a window that is not
    // viewable is an X error.
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable)
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
  XSync(d, False);
  // True means the requests were sent, not that the window got the focus.
  return true;
}

std::optional<std::string> foreground_program() {
  x11::IgnoredErrors ignored;
  x11::DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  Display* d = display.get();
  auto window_property = [d](Window w, const char* name,
                             Atom type) -> std::optional<unsigned long> {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    // Xlib hands out format 32 items as unsigned long, even where that is 64 bits wide.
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
  // readlink adds no terminating zero, so its result serves as the length; it fails when the
  // process has ended.
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  std::string path(target, static_cast<std::size_t>(n));
  // "/usr/bin/Foo" has its last slash at 8, so the name starts at 9 and ends up as "foo".
  std::string name = path.substr(path.rfind('/') + 1);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace qx::platform
