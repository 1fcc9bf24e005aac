// The desktop as shipped, plus one line "load-finished <url>" on standard output for every
// finished page load of window `main`.
#include <cstdio>
#include <cstdlib>

#include "src/standard/startup.h"

int main(int argc, char** argv) {
  qx::StartupOptions options;
  options.before_loop = [](qx::Application& app) {
    app.main_load_observer = [](const std::string& url) {
      std::printf("load-finished %s\n", url.c_str());
      std::fflush(stdout);
    };
  };
  const int code = qx::run(std::vector<std::string>(argv, argv + argc), options);
  std::fflush(nullptr);
  std::_Exit(code);
}
