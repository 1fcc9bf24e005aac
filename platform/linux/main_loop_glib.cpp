#include <glib-unix.h>
#include <glib.h>

#include <signal.h>

#include <atomic>
#include <limits>
#include <thread>

#include "platform/main_loop.h"

namespace qx::platform {
namespace {

std::thread::id g_main_thread;
// The code of the exit request, or kNoExit before one. The request and its code are one
// value, so whoever sees the request also sees its code.
constexpr int kNoExit = std::numeric_limits<int>::min();
std::atomic<int> g_exit{kNoExit};
GMainLoop* g_loop = nullptr;

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

gboolean quit_loop(gpointer) {
  if (g_loop) g_main_loop_quit(g_loop);
  return G_SOURCE_REMOVE;
}

// The quit path for the signals, run by the first of them only. The sources stay, so that a
// later signal still finds its handler and is ignored rather than ending the process.
struct QuitSignals {
  std::function<void()> quit;
  bool started = false;
};

gboolean on_quit_signal(gpointer data) {
  auto* signals = static_cast<QuitSignals*>(data);
  if (!signals->started) {
    signals->started = true;
    signals->quit();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void mark_main_thread() {
  g_main_thread = std::this_thread::get_id();
}

bool on_main_thread() {
  return std::this_thread::get_id() == g_main_thread;
}

void post_to_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                  free_posted);
}

void on_quit_signals(std::function<void()> quit) {
  // Lives as long as the process: the handlers may run until its last moment.
  auto* signals = new QuitSignals{std::move(quit)};
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_quit_signal, signals);
}

int run_main_loop() {
  g_loop = g_main_loop_new(nullptr, FALSE);
  if (!exit_requested()) g_main_loop_run(g_loop);
  g_main_loop_unref(g_loop);
  g_loop = nullptr;
  return g_exit.load();
}

void request_exit(int code) {
  // The first request decides the code; later ones do not change it.
  int none = kNoExit;
  if (!g_exit.compare_exchange_strong(none, code)) return;
  g_idle_add_full(G_PRIORITY_HIGH, quit_loop, nullptr, nullptr);
}

bool exit_requested() {
  return g_exit.load() != kNoExit;
}

namespace detail {
bool loop_accepting_work() {
  return !exit_requested();
}
}  // namespace detail

}  // namespace qx::platform
