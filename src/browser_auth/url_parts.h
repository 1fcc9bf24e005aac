// The parts of an absolute URL as libcurl's URL parser reads them, for the sign-in's address
// checks. Kept to what those checks need; it folds into the shared URL wrapper when that
// lands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx {

struct UrlParts {
  std::string scheme;                   // lower case
  std::string user;                     // empty when none
  std::optional<std::string> password;  // none when absent or empty
  std::string host;                     // ASCII letters lower-cased
  std::optional<std::string> port;      // none when absent or the scheme's default
  std::string path;                     // dot segments resolved, never decoded
  std::optional<std::string> query;     // raw, without '?'
};

// Empty when the text is not an absolute URL. `any_scheme` admits schemes libcurl does not
// speak, so that the caller can refuse them with its own sentence.
std::optional<UrlParts> parse_url_parts(const std::string& text, bool any_scheme);

}  // namespace qx
