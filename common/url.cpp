#include "common/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

namespace qx {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

void lower_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

namespace {

std::optional<Url> parse_once(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string input(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  Url url;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  // Origins are compared in their ASCII form. Debian 12's libcurl cannot convert an
  // international host to it (its punycode option fails and leaks), so such a host is refused
  // rather than compared in another form.
  auto host = part(handle.get(), CURLUPART_HOST);
  if (host && std::any_of(host->begin(), host->end(), [](char c) { return (c & 0x80) != 0; }))
    return std::nullopt;
  // A percent sign or a control character left in a host after decoding makes the address read
  // as another one, or as none, when it is read again ("%%44" reads "%D", then a byte of its
  // own; "%7f" a raw DEL), so it is no host at all.
  if (host && std::any_of(host->begin(), host->end(),
                          [](unsigned char c) { return c == '%' || c <= 0x20 || c == 0x7F; }))
    return std::nullopt;
  auto path = part(handle.get(), CURLUPART_PATH);
  if (!scheme || !host || host->empty() || !path) return std::nullopt;
  url.scheme = std::move(*scheme);
  url.host = std::move(*host);
  url.path = path->empty() ? "/" : std::move(*path);
  lower_ascii(url.scheme);
  // Web hosts are case-insensitive; the host of another scheme is compared as written.
  if (default_port(url.scheme)) lower_ascii(url.host);
  if (auto port = part(handle.get(), CURLUPART_PORT)) {
    const unsigned long number = std::stoul(*port);
    if (number > 65535) return std::nullopt;
    if (default_port(url.scheme) != number) url.port = static_cast<std::uint16_t>(number);
  }
  url.has_userinfo = part(handle.get(), CURLUPART_USER).has_value() ||
                     part(handle.get(), CURLUPART_PASSWORD).has_value();
  url.query = part(handle.get(), CURLUPART_QUERY);
  url.fragment = part(handle.get(), CURLUPART_FRAGMENT);
  // The whole text is rebuilt from the normalised parts so that host and port read the same.
  url.href = url.origin() + url.path;
  if (url.query) url.href += "?" + *url.query;
  if (url.fragment) url.href += "#" + *url.fragment;
  return url;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  auto first = parse_once(text);
  if (!first) return std::nullopt;
  // A host that was percent-encoded is decoded only after it could be read as a number, so the
  // rebuilt address can read differently ("%31687754" is the IPv4 address 0.25.192.202 once
  // decoded). The address is read until it reads the same; one that never settles is refused.
  auto settled = parse_once(first->href);
  if (!settled) return std::nullopt;
  if (settled->href != first->href) {
    const auto check = parse_once(settled->href);
    if (!check || check->href != settled->href) return std::nullopt;
  }
  settled->has_userinfo = first->has_userinfo;  // the rebuilt address has dropped them
  return settled;
}

}  // namespace qx
