#include "common/url.h"

#include <curl/curl.h>

#include <memory>

namespace qx {
namespace {

struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

// One part of a parsed address; absent when the address has none.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr)
    return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool has_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (i > 0 && other))) return false;
  }
  return true;
}

}  // namespace

// libcurl parses only addresses with an authority; `about:blank` and `data:` addresses are
// split here into scheme, path, query and fragment.
Result<Url> Url::parse_opaque(std::string_view text, std::size_t colon) {
  Url url;
  url.text_ = ascii_lower(std::string(text.substr(0, colon))) + std::string(text.substr(colon));
  url.scheme_ = ascii_lower(std::string(text.substr(0, colon)));
  std::string_view rest = text.substr(colon + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    url.query_ = std::string(rest.substr(mark + 1));
    rest = rest.substr(0, mark);
  }
  url.path_ = std::string(rest);
  return url;
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> Url::parse(std::string_view text) {
  static const Error kInvalid = fail("Invalid web address.");
  // libcurl would guess a scheme for "example.com"; an address must name its own.
  if (!has_scheme(text) || text.find('\0') != std::string_view::npos) return kInvalid;
  const std::size_t colon = text.find(':');
  if (text.substr(colon + 1, 2) != "//") return parse_opaque(text, colon);
  UrlHandle handle(curl_url());
  if (!handle) return kInvalid;
  const std::string copy(text);
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), kFlags) != CURLUE_OK) return kInvalid;

  Url url;
  auto whole = part(handle.get(), CURLUPART_URL);
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  if (!whole || !scheme) return kInvalid;
  url.text_ = std::move(*whole);
  url.scheme_ = ascii_lower(std::move(*scheme));
  url.host_ = ascii_lower(part(handle.get(), CURLUPART_HOST).value_or(""));
  if (auto port = part(handle.get(), CURLUPART_PORT)) {
    int value = 0;
    for (char c : *port) {
      if (c < '0' || c > '9' || value > 65535) return kInvalid;
      value = value * 10 + (c - '0');
    }
    if (port->empty() || value > 65535) return kInvalid;
    url.port_ = value;
  }
  url.path_ = part(handle.get(), CURLUPART_PATH).value_or("");
  url.query_ = part(handle.get(), CURLUPART_QUERY);
  url.fragment_ = part(handle.get(), CURLUPART_FRAGMENT);
  return url;
}

std::optional<int> Url::port() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::origin() const {
  const auto fallback = default_port(scheme_);
  if (!fallback || host_.empty()) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_ && *port_ != *fallback) out += ":" + std::to_string(*port_);
  return out;
}

}  // namespace qx
