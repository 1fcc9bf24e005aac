/*
 * Turns the callback-driven POST of the transfer thread into a blocking call, and finds reply
 * headers by name without regard to ASCII case.
 */
#include "common/http_client.h"

#include <future>

#include "common/http_transfers.h"

namespace qx::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> Reply::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : headers)
    if (iequals(h.name, name)) values.push_back(h.value);
  return values;
}

struct Client::Handle {
  ClientSettings settings;
};

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(ClientSettings settings) {
  auto handle = std::make_unique<Handle>();
  handle->settings = std::move(settings);
  return Client(std::move(handle));
}

Result<Reply> Client::post_json(const std::string& url,
                                const std::vector<std::string>& header_lines,
                                const std::string& json_body) {
  // The promise is shared because std::function needs a callable that can be copied, and a
  // std::promise can only be moved.
  auto done = std::make_shared<std::promise<Result<Reply>>>();
  auto reply = done->get_future();
  start_post_json(handle_->settings, {url, header_lines, json_body}, nullptr,
                  [done](Result<Reply> result) { done->set_value(std::move(result)); });
  // The wait has no limit of its own and ends when the completion sets the promise. It must not
  // run on the transfer thread, which would then wait for itself.
  return reply.get();
}

}  // namespace qx::http
