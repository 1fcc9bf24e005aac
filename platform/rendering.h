// How the web views draw. Where the machine's GL renderer would be software (no GPU, a
// virtual or remote display), accelerated compositing only adds a software GL stack's start
// time and memory, so the views draw without it; where a GPU serves, they composite on it.
// `QX_RENDERING=accelerated` or `QX_RENDERING=software` forces either; any other value is
// ignored.
#pragma once

#include <string_view>

namespace qx::platform {

enum class RenderingPath { kAccelerated, kSoftware };

inline constexpr char kRenderingVariable[] = "QX_RENDERING";

struct RenderingChoice {
  RenderingPath path = RenderingPath::kAccelerated;
  std::string_view reason;  // a few words for the benchmark's report
  double micros = 0;        // how long choosing took
};

// The choice init_ui made for this process (before it: accelerated, not chosen).
const RenderingChoice& rendering_choice();

}  // namespace qx::platform
