#include "src/browser_auth/school_server.h"

#include "common/url.h"
#include "common/utf8.h"

namespace qx {
namespace {

constexpr const char kNotAUrl[] = "Enter a complete school server URL.";
constexpr const char kNeedsHttps[] =
    "The school server must use HTTPS; HTTP is only allowed on loopback.";
constexpr const char kExtraParts[] =
    "Use a server URL without credentials, query strings or fragments.";
constexpr const char kPagePath[] = "Use the school server address, not a portal page URL.";
constexpr std::string_view kApiPath = "/api/v1";

// In an http(s) URL a '?' before any '#' always starts the query and a '#' the fragment,
// even an empty one; the parser may drop empty ones, so look at the text itself.
bool has_query_or_fragment(std::string_view text) {
  return text.find_first_of("?#") != std::string_view::npos;
}

}  // namespace

Result<std::string> parse_school_server(std::string_view text) {
  const std::string trimmed(trim_unicode_space(text));
  const auto url = parse_url(trimmed);
  if (!url) return fail(kNotAUrl);
  const bool loopback = url->host == "localhost" || url->host == "127.0.0.1";
  if (url->scheme != "https" && !(url->scheme == "http" && loopback)) return fail(kNeedsHttps);
  if (url->host.empty() || url->has_userinfo || has_query_or_fragment(trimmed))
    return fail(kExtraParts);
  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  if (!path.empty() && path != kApiPath) return fail(kPagePath);
  return url->origin() + std::string(kApiPath);
}

}  // namespace qx
