// The school's session token: 43 characters of A-Z, a-z, 0-9, '-' and '_', sent as the
// cookie "__Host-qx-desktop".
#pragma once

#include <string_view>

#include "common/random_id.h"

namespace qx {

inline constexpr std::string_view kSessionCookieName = "__Host-qx-desktop";

// The token has the shape of a random identifier.
inline bool is_session_token(std::string_view text) {
  return is_random_id(text);
}

}  // namespace qx
