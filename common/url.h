// URL parsing through libcurl's URL API, the one parser every part of the program uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

struct Url {
  std::string scheme;                   // lower case
  std::string host;                     // ASCII only; lower case for web schemes
  std::optional<std::uint16_t> port;    // only when given and not the scheme's default
  std::string path;                     // at least "/"
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
  std::string href;           // the whole URL rebuilt from the parts above (credentials dropped)
  bool has_userinfo = false;  // a user name or password was given

  // Scheme, host and a port only when it is not the scheme's default: "https://a.b:8443".
  std::string origin() const;
};

// Empty when the text is not an absolute URL with an ASCII host.
std::optional<Url> parse_url(std::string_view text);

}  // namespace qx
