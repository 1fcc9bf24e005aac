// The desktop as shipped, plus lines on standard output: once, "rendering <accelerated or
// software> (<why>) in <microseconds> us" for the rendering path chosen at start, then
// "load-finished <url>" for every finished page load of window `main`.
#include <cstdio>
#include <cstdlib>

#include "platform/rendering.h"
#include "src/standard/startup.h"

int main(int argc, char** argv) {
  qx::StartupOptions options;
  options.before_loop = [](qx::Application& app) {
    const auto& rendering = qx::platform::rendering_choice();
    std::printf(
        "rendering %s (%.*s) in %.0f us\n",
        rendering.path == qx::platform::RenderingPath::kSoftware ? "software" : "accelerated",
        static_cast<int>(rendering.reason.size()), rendering.reason.data(), rendering.micros);
    app.main_load_observer = [](const std::string& url) {
      std::printf("load-finished %s\n", url.c_str());
      std::fflush(stdout);
    };
  };
  const int code = qx::run(std::vector<std::string>(argv, argv + argc), options);
  std::fflush(nullptr);
  std::_Exit(code);
}
