// The process's one transfer thread: every HTTP request runs there on libcurl's multi
// interface, so a caller awaits its reply without holding a thread of its own, and a
// raised cancel flag ends the request within one poll of that thread (50 ms).
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "common/result.h"

namespace qx::http {

// Raised (by anyone, at any time) to abandon the requests that were given it.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

struct PostRequest {
  std::string url;
  // Extra header lines ("Name: value") after "Content-Type: application/json".
  std::vector<std::string> header_lines;
  std::string json_body;
};

// Starts the POST; `done` runs exactly once, on the transfer thread, with the reply or
// "The request was not answered." (also on cancel). It must not block.
void start_post_json(const ClientSettings& settings, PostRequest request, CancelFlag cancel,
                     std::function<void(Result<Reply>)> done);

// The same as an asynchronous operation: the completion runs on the token's executor.
template <typename Token>
auto async_post_json(const ClientSettings& settings, PostRequest request, CancelFlag cancel,
                     Token&& token) {
  return asio::async_initiate<Token, void(Result<Reply>)>(
      [](auto handler, const ClientSettings& settings, PostRequest request, CancelFlag cancel) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start_post_json(settings, std::move(request), std::move(cancel),
                        [shared](Result<Reply> result) {
                          auto executor = asio::get_associated_executor(*shared);
                          auto value = std::make_shared<Result<Reply>>(std::move(result));
                          asio::post(executor, [shared, value] { (*shared)(std::move(*value)); });
                        });
      },
      token, settings, std::move(request), std::move(cancel));
}

}  // namespace qx::http
