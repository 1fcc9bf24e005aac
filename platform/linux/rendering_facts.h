// What the Linux layer learns about the machine's GL renderer without creating a GL context,
// and the rule that turns it into a rendering path.
#pragma once

#include <string>

#include "platform/rendering.h"

namespace qx::platform {

struct RenderingFacts {
  std::string forced;              // the value of QX_RENDERING, empty when unset
  bool mesa_software = false;      // Mesa told to render in software by its own variables
  bool gpu_render_node = false;    // a DRM render node of a GPU driver this user may open
  bool display_local = false;      // the X display is reached through a local socket
  bool display_direct_gl = false;  // the X server offers direct rendering (DRI3, DRI2, NV-GLX)
};

RenderingChoice decide_rendering(const RenderingFacts& facts);

// Learns the facts in the order the rule reads them and stops at the first that settles
// the choice: no display connection is opened when there is no render node.
RenderingChoice choose_rendering();

// On the software path this process never draws with GL, yet WebKit asks EGL for its
// extensions when the web context is made, which loads the software GL driver and its
// compiler. Makes this process's EGL find no driver; the processes it starts later keep the
// environment as it was (the web process needs its EGL display). Call before any other
// thread runs: it changes the environment for a moment.
void keep_gl_drivers_out_of_this_process();

// Makes `choice` the one rendering_choice() reports (init_ui, before any other thread runs).
void record_rendering_choice(const RenderingChoice& choice);

}  // namespace qx::platform
