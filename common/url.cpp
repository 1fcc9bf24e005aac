#include "common/url.h"

#include <curl/curl.h>

#include <memory>

namespace qx {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

int default_port(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

}  // namespace

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port && *port != default_port(scheme)) out += ":" + std::to_string(*port);
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string input(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  Url url;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  url.scheme = *scheme;
  url.host = *host;
  // Host names of web schemes are case-insensitive; compare them in lower case.
  if (url.scheme == "http" || url.scheme == "https")
    for (char& c : url.host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (auto port = part(handle.get(), CURLUPART_PORT)) url.port = std::stoi(*port);
  url.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  url.query = part(handle.get(), CURLUPART_QUERY).value_or("");
  url.fragment = part(handle.get(), CURLUPART_FRAGMENT).value_or("");
  url.has_userinfo = part(handle.get(), CURLUPART_USER).has_value();
  return url;
}

}  // namespace qx
