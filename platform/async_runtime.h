// The asynchronous runtime: a multi-thread task pool for commands and route tasks, and a
// separate pool for blocking work (listeners, helper runs, clean-up) so that long waits
// never starve the tasks. Waits inside a task (timers, sockets, school requests) are
// awaited on the task pool's executor and hold no thread while they wait.
#pragma once

#include <asio/thread_pool.hpp>

#include <cstddef>
#include <functional>

namespace qx::platform {

void spawn_task(std::function<void()> task);
void spawn_blocking(std::function<void()> work);

// The task pool's executor, for coroutines, timers and sockets of tasks.
asio::thread_pool::executor_type task_executor();
// How many threads the task pool has.
std::size_t task_thread_count();

}  // namespace qx::platform
