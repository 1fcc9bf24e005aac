// What the user typed to name a school: nothing (the central origin), a school code, the
// school's own host name under the school domain, or a portal host name that the central
// origin's school lookup turns into a school origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/result.h"
#include "src/desktop_session/controller/school_request.h"
#include "src/desktop_session/school_origin.h"

namespace qx {

inline constexpr std::string_view kFindSchoolPath = "/api/v1/auth/desktop/find-school/";
inline constexpr const char kEnterSchoolCodeOrHost[] =
    "Enter a school code or a verified portal hostname.";
inline constexpr const char kNoVerifiedPortal[] =
    "No verified school portal was found for this address.";
inline constexpr const char kInvalidDiscoveryResponse[] = "Invalid discovery response.";

// Any character below U+0020 or in U+007F..U+009F (the text is UTF-8).
bool contains_control_char(std::string_view text);

struct SchoolChoice {
  enum class Kind { kCentral, kCode, kPortalHost };
  Kind kind;
  // The school code for kCode, the host name to look up for kPortalHost, else empty.
  std::string text;
};

// Trims, lower-cases ASCII letters and applies the rules in order; a portal host name that
// is too long or holds a control character, '/', '@' or ':' is refused.
Result<SchoolChoice> classify_school_text(std::optional<std::string_view> school);

// Asks the central origin which school serves the portal host name; gives its origin. A
// raised `cancel` ends the lookup at once.
asio::awaitable<Result<std::string>> find_school_origin(
    std::string host, http::ClientSettings client = school_client_settings(),
    http::CancelFlag cancel = nullptr);

}  // namespace qx
