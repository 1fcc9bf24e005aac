// Test helpers around the runtime's task pool: run an awaitable on it and wait for its result
// from a test thread, and probe that no task thread is held by a wait.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/async_runtime.h"

namespace qx::testing {

// Runs `work` on the task pool and blocks the calling (test) thread until it completes.
template <typename T>
T run_on_task_pool(asio::awaitable<T> work) {
  std::optional<T> result;
  asio::co_spawn(
      platform::task_executor(),
      [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); },
      asio::use_future)
      .get();
  return std::move(*result);
}

// True when every thread of the task pool picks up a task within `limit`: each probe task
// waits until all of them run at once, which only happens when no thread is held elsewhere.
// `meanwhile` runs while the caller waits: a test with a window passes its event pump, since a
// task may be handing work to the main thread and waits for it there.
inline bool every_task_thread_free(std::chrono::milliseconds limit,
                                   const std::function<void()>& meanwhile = {}) {
  const std::size_t threads = platform::task_thread_count();
  auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
  auto all_met = std::make_shared<std::atomic<bool>>(false);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = 0; i < threads; ++i)
    platform::spawn_task([=] {
      ++*arrived;
      while (std::chrono::steady_clock::now() < deadline) {
        if (*arrived >= threads) {
          *all_met = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  while (std::chrono::steady_clock::now() < deadline && !*all_met) {
    if (meanwhile)
      meanwhile();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return all_met->load();
}

}  // namespace qx::testing
