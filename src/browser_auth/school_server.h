// The school server address a browser sign-in talks to: an HTTPS origin (plain HTTP only on
// loopback) with no credentials, query, fragment or page path, as its API base.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qx {

// The origin (scheme, host, any non-default port) followed by "/api/v1", or the sentence
// that says what is wrong with the address.
Result<std::string> parse_school_server(std::string_view text);

}  // namespace qx
