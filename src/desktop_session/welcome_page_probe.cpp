// The desktop as shipped, plus a way for a test to look into window `main`:
//   welcome_page_probe <script-fifo> [desktop arguments...]
// It prints "load-finished <url>" for every finished load of window `main`, reads one script
// per line from the FIFO (the body of an async function), runs it in the page and prints
// "script <JSON result>" or "script-threw".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/main_loop.h"
#include "src/standard/startup.h"

namespace {

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void run_in_main_window(qx::Application& app, const std::string& body) {
  qx::platform::WebWindow* window = app.window("main");
  if (!window) {
    print_line("script-threw");
    return;
  }
  window->run_async_script(body, [](std::optional<std::string> result) {
    print_line(result ? "script " + *result : "script-threw");
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: welcome_page_probe <script-fifo> [arguments...]\n");
    return 2;
  }
  const std::string fifo = argv[1];
  std::vector<std::string> args{argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);

  qx::StartupOptions options;
  options.before_loop = [fifo](qx::Application& app) {
    app.main_load_observer = [](const std::string& url) { print_line("load-finished " + url); };
    std::thread([&app, fifo] {
      std::ifstream scripts(fifo);
      for (std::string line; std::getline(scripts, line);)
        qx::platform::post_to_main([&app, line] { run_in_main_window(app, line); });
    }).detach();
  };
  const int code = qx::run(std::move(args), options);
  std::fflush(nullptr);
  std::_Exit(code);
}
