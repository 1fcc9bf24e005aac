/*
 * Parses a URL with libcurl and copies its parts into plain strings. The handle is freed on each
 * return path, and scheme and host are lower-cased so that callers can compare them directly.
 */
#include "src/browser_auth/url_parts.h"

#include <curl/curl.h>

#include <memory>

namespace qx {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Copies the part before releasing libcurl's buffer. A missing part and a failed read both give
// nullopt.
std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

void lower_ascii(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
}

}  // namespace

std::optional<UrlParts> parse_url_parts(const std::string& text, bool any_scheme) {
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  const unsigned flags = any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  parts.scheme = get_part(url.get(), CURLUPART_SCHEME).value_or("");
  lower_ascii(parts.scheme);
  parts.user = get_part(url.get(), CURLUPART_USER).value_or("");
  parts.password = get_part(url.get(), CURLUPART_PASSWORD);
  // "user:@host" and "user@host" therefore look alike to callers.
  if (parts.password && parts.password->empty()) parts.password.reset();
  parts.host = get_part(url.get(), CURLUPART_HOST).value_or("");
  lower_ascii(parts.host);
  // With this flag an explicit ":443" on https reads as no port, while ":8443" is kept.
  parts.port = get_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  parts.path = get_part(url.get(), CURLUPART_PATH).value_or("/");
  parts.query = get_part(url.get(), CURLUPART_QUERY);
  return parts;
}

}  // namespace qx
