#include "src/standard/startup.h"

#include <curl/curl.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "common/user_dirs.h"
#include "config/frontend_assets.h"
#include "config/frontend_files.h"
#include "platform/instance_gate.h"
#include "platform/main_loop.h"
#include "platform/window_activation.h"
#include "src/browser_auth/browser_auth_state.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_state.h"
#include "src/standard/command_layer.h"
#include "src/standard/setup.h"

namespace qx {
namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;
// No window of this system bears this title; the gate looks for it first all the same.
constexpr char kOnlineTitle[] = "Quillmar School Desktop \u00B7 Online";
constexpr char kMainTitle[] = "Quillmar School Desktop";

struct ConfigThread {
  std::optional<config::AppContext> context;
};

void* build_context_thread(void* arg) {
  auto* out = static_cast<ConfigThread*>(arg);
  try {
    out->context = config::build_context();
  } catch (...) {
    out->context.reset();
  }
  return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack and joins it.
std::optional<config::AppContext> build_context_on_startup_thread(bool* thread_created) {
  ConfigThread result;
  pthread_attr_t attrs;
  pthread_attr_init(&attrs);
  pthread_attr_setstacksize(&attrs, kConfigStackBytes);
  pthread_t thread;
  *thread_created = pthread_create(&thread, &attrs, build_context_thread, &result) == 0;
  pthread_attr_destroy(&attrs);
  if (!*thread_created) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(result.context);
}

// The TLS stack's process-wide set-up reads the system's OpenSSL configuration: tens of
// milliseconds that the welcome page does not need, so it runs beside the start-up. libcurl
// serialises its global set-up, so a request made before it has finished waits for it.
void start_tls_setup() {
  const auto setup = [] {
    try {
      curl_global_init(CURL_GLOBAL_DEFAULT);
    } catch (...) {
      // No TLS then: each request answers its own failure sentence.
    }
  };
  try {
    std::thread(setup).detach();
  } catch (...) {
    setup();
  }
}

platform::WebHostOptions web_host_options(Application& app) {
  const config::AppContext& context = app.context();
  platform::WebHostOptions options;
  options.scheme = std::string(config::kAssetScheme);
  options.assets = [csp = context.content_security_policy](std::string_view path) {
    return config::serve_asset(frontend_files(), csp, path);
  };
  options.bridge = command_bridge(app);
  // The browser profile lives in the application data folder; without one it stays in memory.
  if (auto data = local_app_data()) {
    options.data_directory = (*data / context.identifier / "web-profile").string();
    options.cache_directory = (*data / context.identifier / "web-cache").string();
  }
  return options;
}

}  // namespace

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& arg : args)
    if (arg == flag) return true;
  return false;
}

bool claim_single_instance() {
  if (platform::claim_instance_gate(kInstanceGateName) == platform::GateResult::kFirst) return true;
  if (!platform::activate_window_titled(kOnlineTitle)) platform::activate_window_titled(kMainTitle);
  return false;
}

int run(std::vector<std::string> args, const StartupOptions& options) {
  // Neither program may die of a peer that closed a pipe or socket.
  std::signal(SIGPIPE, SIG_IGN);
  // The toolkit's environment is set while no other thread can read the environment.
  platform::prepare_ui();
  // Before any connection can be made.
  start_tls_setup();

  if (!claim_single_instance()) {
    for (const auto& arg : args)
      if (arg == kCleanUnusedRuntime || arg == kUninstallOnlineProfile) return kExitFlagRefused;
    return kExitOk;
  }
  if (has_flag(args, kCleanUnusedRuntime))
    return clean_retained_storage().ok() ? kExitOk : kExitCleanUpFailed;

  platform::mark_main_thread();
  Application app(std::move(args));
  app.states().manage<BrowserAuth>();
  app.states().manage<Session>();
  app.states().manage<Runtime>();
  // A `kill`, an interrupt or the end of the session quits as "Exit" does: a running workspace
  // is stopped in order and the desktop waits for it.
  platform::on_quit_signals([&app] {
    stop_workspace_and_exit(app.states().get<Runtime>(), [&app](int code) { app.exit(code); });
  });

  bool thread_created = false;
  auto context = build_context_on_startup_thread(&thread_created);
  if (!thread_created) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return kExitStartFailed;
  }
  if (!context) {
    std::fputs("error while creating the generated application context\n", stderr);
    return kExitStartFailed;
  }
  app.set_context(std::move(*context));

  int argc = 0;
  char** argv = nullptr;
  if (!platform::init_ui(&argc, &argv)) {
    std::fputs("Could not start Quillmar School Desktop: no display is available.\n", stderr);
    return kExitStartFailed;
  }
  app.set_web_host(platform::create_web_host(web_host_options(app)));
  if (auto setup = setup_desktop_shell(app); !setup) {
    std::fprintf(stderr, "Could not start Quillmar School Desktop: %s\n", setup.error().c_str());
    return kExitStartFailed;
  }
  if (options.before_loop) options.before_loop(app);
  return platform::run_main_loop();
}

}  // namespace qx
