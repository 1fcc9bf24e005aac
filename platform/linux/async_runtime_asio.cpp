#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/async_runtime.h"

namespace qx::platform {
namespace {

// Created on first use and never destroyed: the process ends through an exit request, and
// a pool joined during static destruction could wait on a task blocked for minutes.
std::size_t task_threads() {
  return std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
}

asio::thread_pool& task_pool() {
  static auto* pool = new asio::thread_pool(task_threads());
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(32);
  return *pool;
}

// A task that fails abnormally ends alone: the lock it held is released as damaged while the
// exception unwinds, and the program goes on.
std::function<void()> bounded(std::function<void()> task) {
  return [task = std::move(task)] {
    try {
      task();
    } catch (...) {
      std::fputs("A background task stopped after an internal failure.\n", stderr);
    }
  };
}

}  // namespace

void spawn_task(std::function<void()> task) {
  asio::post(task_pool(), bounded(std::move(task)));
}

void spawn_blocking(std::function<void()> work) {
  asio::post(blocking_pool(), bounded(std::move(work)));
}

asio::thread_pool::executor_type task_executor() {
  return task_pool().get_executor();
}

std::size_t task_thread_count() {
  return task_threads();
}

}  // namespace qx::platform
