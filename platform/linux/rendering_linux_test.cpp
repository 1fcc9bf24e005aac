/*
 * Checks the rendering rule in two ways. A table feeds made-up facts to the pure rule, each row
 * checking the path and that a reason is given. A second test sets real environment variables and
 * runs the full gathering, using only cases whose outcome does not depend on the machine's
 * hardware.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/rendering_facts.h"

namespace qx::platform {
namespace {

// The baseline where every fact speaks for the GPU, so that a single changed fact explains a
// different outcome.
RenderingFacts gpu_machine() {
  return {.gpu_render_node = true, .display_local = true, .display_direct_gl = true};
}

TEST(RenderingChoice, ComposesOnAGpuOnlyWhereEverythingSaysOne) {
  struct Case {
    const char* name;
    RenderingFacts facts;
    RenderingPath path;
  };
  // Applies one change to a fresh copy of the baseline, so rows cannot affect one another.
  auto with = [](auto change) {
    RenderingFacts facts = gpu_machine();
    change(facts);
    return facts;
  };
  const Case cases[] = {
      {"GPU with a local direct-rendering display", gpu_machine(), RenderingPath::kAccelerated},
      {"no render node", with([](auto& f) { f.gpu_render_node = false; }),
       RenderingPath::kSoftware},
      {"Mesa told to render in software", with([](auto& f) { f.mesa_software = true; }),
       RenderingPath::kSoftware},
      {"remote display", with([](auto& f) { f.display_local = false; }), RenderingPath::kSoftware},
      {"virtual display", with([](auto& f) { f.display_direct_gl = false; }),
       RenderingPath::kSoftware},
      {"nothing known", RenderingFacts{}, RenderingPath::kSoftware},
      // Forcing wins over every fact, either way.
      {"forced software on a GPU", with([](auto& f) { f.forced = "software"; }),
       RenderingPath::kSoftware},
      {"forced accelerated without a GPU", RenderingFacts{.forced = "accelerated"},
       RenderingPath::kAccelerated},
      // A value that is not one of the two words forces nothing.
      {"unknown value on a GPU", with([](auto& f) { f.forced = "Software"; }),
       RenderingPath::kAccelerated},
      {"unknown value without a GPU", RenderingFacts{.forced = "gpu"}, RenderingPath::kSoftware},
  };
  // The row's name is added to a failure, since all rows share the same two checks.
  for (const auto& c : cases) {
    const RenderingChoice choice = decide_rendering(c.facts);
    EXPECT_EQ(choice.path, c.path) << c.name;
    EXPECT_FALSE(choice.reason.empty()) << c.name;
  }
}

TEST(RenderingChoice, TheVariableForcesEitherPathOnThisMachine) {
  for (const auto& [value, path] : {std::pair{"software", RenderingPath::kSoftware},
                                    std::pair{"accelerated", RenderingPath::kAccelerated}}) {
    setenv(kRenderingVariable, value, 1);
    EXPECT_EQ(choose_rendering().path, path) << value;
  }
  // Has to go first, because a forced value would win over Mesa's switch.
  unsetenv(kRenderingVariable);
  // Mesa's own switch is obeyed without looking any further.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  EXPECT_EQ(choose_rendering().path, RenderingPath::kSoftware);
  // The environment belongs to the whole process, so it is cleared for tests that run later.
  unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

}  // namespace
}  // namespace qx::platform
