// URLs parsed by libcurl's URL API: one wrapper, used everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx {

struct Url {
  std::string scheme;       // lower case
  std::string host;         // lower case for http and https, else as written
  std::optional<int> port;  // only when the address names one explicitly
  std::string path;
  std::string query;     // without '?'
  std::string fragment;  // without '#'
  bool has_userinfo = false;

  // "scheme://host" plus ":port" when one is given and not the scheme's default.
  std::string origin() const;
};

// Empty when `text` is not an absolute URL with a scheme.
std::optional<Url> parse_url(std::string_view text);

}  // namespace qx
