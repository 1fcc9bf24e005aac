// School origins: which web origins are schools of this system (the central application
// origin, or https:// + one label under the school domain), the selected one kept in
// `Session`, the API base of a school typed by name, and whether a page belongs to the
// selected school. Origins are compared in serialised form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/url.h"
#include "src/desktop_session/session_state.h"

namespace qx {

class Application;

// 1 to 63 bytes of a-z, 0-9 and '-', neither first nor last '-': a school's label (its code).
bool is_dns_label(std::string_view text);

// A pure text test; callers pass serialised origins.
bool is_school_origin(std::string_view text);

Status select_school_origin(Session& session, std::string_view origin);
Status select_school_origin(Application& app, std::string_view origin);

// The selected origin, or the central application origin when none was selected.
Result<std::string> current_school_origin(Session& session);
Result<std::string> current_school_origin(Application& app);

// Parses origin + path (joined as they are).
Result<Url> school_url(std::string_view origin, std::string_view path);

// Selects the school named by its address label (or the central origin for no name) and
// returns its API base, origin + "/api/v1".
Result<std::string> select_school(Session& session, const std::optional<std::string>& name);
Result<std::string> select_school(Application& app, const std::optional<std::string>& name);

// True when the page's origin is the current school origin; an unreadable URL is false.
bool is_school_page(const std::optional<Url>& url, Session& session);
bool is_school_page(const std::optional<Url>& url, Application& app);

}  // namespace qx
