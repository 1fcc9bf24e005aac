// Xlib pieces the Linux layer's window search and window checks share.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qx::platform::x11 {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Windows of other programs may vanish while they are looked at; Xlib's default handler
// would end this process for the resulting error. While one of these lives, errors are
// ignored (every reply is checked instead); the previous handler (GDK's, in the desktop)
// comes back afterwards. Make it before the display it covers.
class IgnoredErrors {
 public:
  IgnoredErrors();
  ~IgnoredErrors();
  IgnoredErrors(const IgnoredErrors&) = delete;
  IgnoredErrors& operator=(const IgnoredErrors&) = delete;

 private:
  XErrorHandler previous_;
};

// The window's _NET_WM_NAME (UTF-8), or empty.
std::string window_title(Display* d, Window w);

// Visits the windows of the top three levels below the root, breadth-first: client windows
// sit there with or without a reparenting window manager. `visit` returns true to stop.
void each_window(Display* d, const std::function<bool(Window)>& visit);

// The first window titled exactly `title`, or 0.
Window find_titled(Display* d, std::string_view title);

}  // namespace qx::platform::x11
