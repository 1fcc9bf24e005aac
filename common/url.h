// Web addresses parsed by libcurl's URL API, with the accessors the program needs and the
// ASCII serialisation of an address's origin. Host names come back in lower case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qx {

class Url {
 public:
  // Accepts an absolute address with a scheme; anything else is "Invalid web address.".
  static Result<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  // Empty for addresses without an authority (for example `about:blank`).
  const std::string& host() const { return host_; }
  // The port written in the address, absent when none was written.
  std::optional<int> explicit_port() const { return port_; }
  // The written port, else the scheme's default, else absent.
  std::optional<int> port() const;
  const std::string& path() const { return path_; }
  // Without the leading '?'; absent when the address has no query.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The whole address as libcurl normalised it.
  const std::string& text() const { return text_; }

  // Scheme "://" host, and ":" port only when it differs from the scheme's default; "null"
  // for an opaque origin (any scheme but http, https, ws, wss and ftp, or no host).
  std::string origin() const;

 private:
  static Result<Url> parse_opaque(std::string_view text, std::size_t colon);

  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a scheme with a tuple origin, else absent.
std::optional<int> default_port(std::string_view scheme);

}  // namespace qx
