// Awaiting work of the blocking pool from a task: the task's thread goes back to the pool while
// the work runs, and the awaiting coroutine resumes on its own executor with the result.
// Nothing when the work ended abnormally (it threw): the caller gives its own sentence.
// For file-system work only; a wait for another process belongs to no pool thread at all.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/async_runtime.h"

namespace qx::platform {

namespace detail {

// The initiation is a plain object with its argument passed alongside: a capturing lambda
// inside a co_await expression is destroyed twice by this compiler.
template <class T>
struct BlockingInitiation {
  template <class Handler>
  void operator()(Handler handler, std::function<T()> work) const {
    auto shared = std::make_shared<Handler>(std::move(handler));
    spawn_blocking([shared, work = std::move(work)] {
      std::optional<T> result;
      try {
        result.emplace(work());
      } catch (...) {
        // The work was interrupted: the awaiting coroutine gets nothing.
      }
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor,
                 [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    });
  }
};

}  // namespace detail

template <class T>
asio::awaitable<std::optional<T>> await_blocking(std::function<T()> work) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
      detail::BlockingInitiation<T>{}, asio::use_awaitable, std::move(work));
}

}  // namespace qx::platform
