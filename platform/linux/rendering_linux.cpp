/*
 * Decides whether to draw with the GPU or in software, using cheap checks of the environment, the
 * device files and the X display. The gathering function fills a struct of facts and passes it to
 * a pure rule, which can thus be tested without the machine. The decision is not stored by that
 * step: a caller records it, and readers then get a reference to the one stored value, which has
 * no lock. A separate step makes EGL read an empty driver list and puts the environment back.
 */
#include <EGL/egl.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/linux/rendering_facts.h"
#include "platform/linux/x11_support.h"

namespace qx::platform {
namespace {

// Mesa's own switches to its software renderers.
bool mesa_told_software() {
  if (const char* always = std::getenv("LIBGL_ALWAYS_SOFTWARE")) {
    const std::string v = always;
    // The comparison is exact: "1" or "NO" switches to software, while "0", "no" or an empty value
    // does not.
    if (!v.empty() && v != "0" && v != "false" && v != "no" && v != "n") return true;
  }
  for (const char* name : {"GALLIUM_DRIVER", "MESA_LOADER_DRIVER_OVERRIDE"}) {
    if (const char* driver = std::getenv(name)) {
      const std::string v = driver;
      if (v == "llvmpipe" || v == "softpipe" || v == "swrast" || v == "kms_swrast" || v == "swr")
        return true;
    }
  }
  return false;
}

// A render node belongs to a GPU unless its driver only emulates one or only drives a
// display (their GL would be Mesa's software renderer all the same).
bool gpu_driver(const std::string& node) {
  std::error_code ignored;
  // The link's last part is the driver's name: a target ending in "/i915" gives "i915". If it
  // cannot be read, the name is empty and matches none of the excluded drivers.
  const auto driver = std::filesystem::read_symlink(
      std::filesystem::path("/sys/class/drm") / node / "device" / "driver", ignored);
  const std::string name = driver.filename().string();
  return name != "vgem" && name != "vkms" && name != "evdi" && name != "udl";
}

bool usable_gpu_render_node() {
  DIR* dir = opendir("/dev/dri");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Skips other nodes such as "card0", along with "." and "..".
    if (name.rfind("renderD", 0) != 0) continue;
    if (access(("/dev/dri/" + name).c_str(), R_OK | W_OK) == 0 && gpu_driver(name)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// XQueryExtension needs places for the three codes, but just the presence of the extension matters
// here.
bool has_extension(Display* display, const char* name) {
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(display, name, &opcode, &event, &error);
}

RenderingChoice choice_made;

}  // namespace

// The order of the tests is the precedence: a forced value beats Mesa's switches, and those beat
// whatever the hardware offers. The first test that matches also supplies the reason.
RenderingChoice decide_rendering(const RenderingFacts& facts) {
  if (facts.forced == "accelerated") return {RenderingPath::kAccelerated, "forced by QX_RENDERING"};
  if (facts.forced == "software") return {RenderingPath::kSoftware, "forced by QX_RENDERING"};
  if (facts.mesa_software) return {RenderingPath::kSoftware, "Mesa set to render in software"};
  if (!facts.gpu_render_node) return {RenderingPath::kSoftware, "no GPU render node"};
  if (!facts.display_local) return {RenderingPath::kSoftware, "remote display"};
  if (!facts.display_direct_gl)
    return {RenderingPath::kSoftware, "display without direct rendering"};
  return {RenderingPath::kAccelerated, "GPU with direct rendering"};
}

RenderingChoice choose_rendering() {
  const auto start = std::chrono::steady_clock::now();
  RenderingFacts facts;
  if (const char* forced = std::getenv(kRenderingVariable)) facts.forced = forced;
  // Any other value, such as "Software" with a capital, forces nothing and the facts are gathered
  // as usual.
  if (facts.forced != "accelerated" && facts.forced != "software") {
    facts.mesa_software = mesa_told_software();
    facts.gpu_render_node = !facts.mesa_software && usable_gpu_render_node();
    if (facts.gpu_render_node) {
      // Errors on this short-lived connection must not end the process.
      x11::IgnoredErrors ignore;
      // Declared after the error guard and so released before it: errors raised while closing are
      // still covered.
      if (x11::DisplayPtr display{XOpenDisplay(nullptr)}) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // The family of the connection's own socket tells the two kinds apart: a display reached
        // over TCP gives an internet family and counts as remote.
        facts.display_local = getsockname(ConnectionNumber(display.get()),
                                          reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                              address.ss_family == AF_UNIX;
        facts.display_direct_gl = has_extension(display.get(), "DRI3") ||
                                  has_extension(display.get(), "DRI2") ||
                                  has_extension(display.get(), "NV-GLX");
      }
    }
  }
  RenderingChoice choice = decide_rendering(facts);
  choice.micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return choice;
}

void keep_gl_drivers_out_of_this_process() {
  // The EGL dispatch library reads its driver list once, at its first call; /dev/null lists
  // none.
  constexpr char kVendorList[] = "__EGL_VENDOR_LIBRARY_FILENAMES";
  const char* had = std::getenv(kVendorList);
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string previous = had ? had : "";
  setenv(kVendorList, "/dev/null", 1);
  // Asking for the client extensions needs no display, yet counts as the first call that fixes the
  // driver list.
  eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  // A variable that was set but empty is restored as empty; one that was unset is removed again.
  if (had)
    setenv(kVendorList, previous.c_str(), 1);
  else
    unsetenv(kVendorList);
}

const RenderingChoice& rendering_choice() {
  return choice_made;
}

void record_rendering_choice(const RenderingChoice& choice) {
  choice_made = choice;
}

}  // namespace qx::platform
