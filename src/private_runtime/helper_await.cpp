#include "src/private_runtime/helper_await.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <memory>

#include "platform/async_runtime.h"

namespace qx {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the run's coroutine and its timer share; everything is touched on one strand only.
struct Watch {
  Watch(const asio::any_io_executor& strand, int pidfd)
      : timer(strand), exit(strand, pidfd), out(strand) {}
  asio::steady_timer timer;
  asio::posix::stream_descriptor exit;  // the helper's process descriptor: readable at its end
  asio::posix::stream_descriptor out;   // its standard output, when piped
  bool timed_out = false;
};

asio::awaitable<HelperEnd> watch_helper(HelperProcess process, int pidfd, HelperWatch options) {
  const auto strand = co_await asio::this_coro::executor;
  auto watch = std::make_shared<Watch>(strand, pidfd);
  const bool piped = process.output.valid();
  if (piped) watch->out.assign(process.output.release());
  watch->timer.expires_after(options.limit);
  watch->timer.async_wait([watch](const std::error_code& ec) {
    if (ec) return;
    watch->timed_out = true;
    ::syscall(SYS_pidfd_send_signal, watch->exit.native_handle(), SIGKILL, nullptr, 0u);
    std::error_code ignored;
    if (watch->out.is_open()) watch->out.cancel(ignored);
  });

  HelperEnd end;
  end.started = true;
  if (piped) {
    char chunk[16384];
    bool collected = false;
    while (!watch->timed_out) {
      auto [ec, n] = co_await watch->out.async_read_some(asio::buffer(chunk), kTuple);
      if (options.on_output && n > 0)
        options.on_output(std::string_view(chunk, n));
      else
        end.output.append(chunk, n);
      if (ec == asio::error::eof) {
        collected = true;
        break;
      }
      if (ec || end.output.size() > options.output_limit) break;
    }
    end.output_collected = collected && !watch->timed_out;
    // Output that could not be read to its end is read no further: a helper that goes on
    // writing finds the pipe broken, and the time limit bounds the rest.
    std::error_code ignored;
    watch->out.close(ignored);
  }
  // Readable once the helper has ended; the time limit kills it, so this always ends.
  auto [waited] = co_await watch->exit.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
  // A watch that failed must not leave the reaping below waiting: the helper is ended first.
  if (waited) ::syscall(SYS_pidfd_send_signal, watch->exit.native_handle(), SIGKILL, nullptr, 0u);
  watch->timer.cancel();
  end.timed_out = watch->timed_out;
  end.code = wait_for_helper(process.pid);  // its process descriptor is readable: it has ended
  process.input.reset();
  std::error_code ignored;
  watch->exit.close(ignored);
  co_return end;
}

}  // namespace

asio::awaitable<HelperEnd> await_helper_run(const VerifiedHelper& helper, HelperLaunch launch,
                                            HelperWatch options) {
  auto process = spawn_helper(helper, launch);
  if (!process) co_return HelperEnd{};
  if (!options.keep_input) process->input.reset();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process->pid, 0u));
  if (pidfd < 0) {
    // Without a process descriptor it cannot be watched: it is ended rather than waited for.
    kill_and_reap_helper(process->pid);
    HelperEnd end;
    end.started = true;
    co_return end;
  }
  // The run's own strand keeps its timer and its reads apart; the caller resumes on its own
  // executor once the run has ended.
  co_return co_await asio::co_spawn(asio::make_strand(platform::task_executor()),
                                    watch_helper(std::move(*process), pidfd, std::move(options)),
                                    asio::use_awaitable);
}

}  // namespace qx
