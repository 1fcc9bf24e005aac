// The desktop with the scriptable fake helper (fake_helper.cpp) in the runtime helper's place,
// staged and started through the real path (built as qx_trial_probe, QX_PROBE_REAL_HELPER, it
// keeps the real embedded helper). Like the desktop probe it prints
// "load-finished <url>" for every finished load of window `main`. With QX_PROBE_INVOKE set to
// "<command> <JSON arguments>" it calls that command as the welcome page would, once the
// welcome page has first loaded, and prints "invoked <JSON value>" or "refused <text>". With
// QX_PROBE_ASK naming a file, each time that file appears it is removed and
// `local_workspace_progress` is asked the same way, its answer printed likewise. With
// QX_PROBE_SCRIPTS naming a FIFO, it reads one script per line from it (the body of an async
// function), runs it in window `main` and prints "script <JSON result>" or "script-threw".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/main_loop.h"
#include "src/private_runtime/helper_image.h"
#include "src/standard/command_layer.h"
#include "src/standard/startup.h"
#ifndef QX_PROBE_REAL_HELPER
#include "testing/fake_helper_image.h"
#endif

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintedReply : public qx::platform::BridgeReply {
 public:
  void resolve(std::string json) override { say("invoked " + json); }
  void reject(std::string text) override { say("refused " + text); }
};

void run_in_main_window(qx::Application& app, const std::string& body) {
  qx::platform::WebWindow* window = app.window("main");
  if (!window) {
    say("script-threw");
    return;
  }
  window->run_async_script(body, [](std::optional<std::string> result) {
    say(result ? "script " + *result : "script-threw");
  });
}

}  // namespace

void invoke(qx::Application& app, qx::platform::BridgeCall call) {
  qx::platform::post_to_main(
      [&app, call] { qx::invoke_desktop_command(app, call, std::make_shared<PrintedReply>()); });
}

int main(int argc, char** argv) {
#ifndef QX_PROBE_REAL_HELPER
  qx::replace_runtime_helper_image(qx::testing::fake_helper_image());
#endif
  qx::StartupOptions options;
  options.before_loop = [](qx::Application& app) {
    if (const char* ask = std::getenv("QX_PROBE_ASK")) {
      std::thread([&app, ask = std::string(ask)] {
        for (;;) {
          if (::unlink(ask.c_str()) == 0)
            invoke(app, {"main", "local_workspace_progress", "{}", true});
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }).detach();
    }
    if (const char* fifo = std::getenv("QX_PROBE_SCRIPTS")) {
      std::thread([&app, fifo = std::string(fifo)] {
        std::ifstream scripts(fifo);
        for (std::string line; std::getline(scripts, line);)
          qx::platform::post_to_main([&app, line] { run_in_main_window(app, line); });
      }).detach();
    }
    app.main_load_observer = [&app, invoked = false](const std::string& url) mutable {
      say("load-finished " + url);
      const char* call = std::getenv("QX_PROBE_INVOKE");
      if (invoked || !call || url != "quillmar://localhost/") return;
      invoked = true;
      const std::string text = call;
      const auto space = text.find(' ');
      qx::platform::BridgeCall bridge_call{
          "main", text.substr(0, space), space == std::string::npos ? "{}" : text.substr(space + 1),
          true};
      // After this load has been handled, as a page's call would come.
      qx::platform::post_to_main([&app, bridge_call] {
        qx::invoke_desktop_command(app, bridge_call, std::make_shared<PrintedReply>());
      });
    };
  };
  const int code = qx::run(std::vector<std::string>(argv, argv + argc), options);
  std::fflush(nullptr);
  std::_Exit(code);
}
