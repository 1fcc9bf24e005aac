// The main thread's event loop. GTK and every window live on the main thread; other
// threads post work to it and, when they need an answer, wait for its one reply.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <type_traits>

namespace qx::platform {

// Records the calling thread as the main thread. Call once, first thing in main().
void mark_main_thread();
bool on_main_thread();

// Queues `work` to run on the main thread. Safe from any thread, the main one included
// (it then runs on a later turn of the loop, never inline).
void post_to_main(std::function<void()> work);

// Runs `work` on the main thread and returns its result. On the main thread it runs inline.
// Empty when the loop has already ended and the work can no longer run.
template <class F>
auto run_on_main(F work) -> std::optional<std::invoke_result_t<F>>;

// Runs `quit` on the main thread when the first SIGTERM, SIGINT or SIGHUP arrives (a `kill`,
// an interrupt from the terminal, the end of the session); every later one is ignored. Call
// once, on the main thread, before the loop runs; signals before the call end the process.
void on_quit_signals(std::function<void()> quit);

// Runs the loop until request_exit; returns the code given to it.
int run_main_loop();
// Ends the loop with `code`. Safe from any thread.
void request_exit(int code);
bool exit_requested();

namespace detail {
bool loop_accepting_work();
}

template <class F>
auto run_on_main(F work) -> std::optional<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<T>, "run_on_main needs a result; use post_to_main otherwise");
  if (on_main_thread()) return work();
  if (!detail::loop_accepting_work()) return std::nullopt;
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto future = promise->get_future();
  post_to_main([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
  return future.get();
}

}  // namespace qx::platform
