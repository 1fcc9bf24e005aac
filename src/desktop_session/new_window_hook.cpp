#include "src/desktop_session/new_window_hook.h"

#include "common/random_id.h"
#include "common/url.h"
#include "config/build_settings.h"
#include "src/standard/shell_commands.h"

namespace qx {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool contains_non_uuid_char(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return true;
  }
  return false;
}

// The client portal's sign-up link: /onboard#activation=<UUID>.<43-character token>.
bool is_signup_link(const Url& url) {
  const auto portal = parse_url(build::kClientPortal);
  if (!portal || url.origin() != portal->origin() || url.path != "/onboard") return false;
  if (url.query || url.has_userinfo || !url.fragment) return false;
  const std::string& fragment = *url.fragment;
  constexpr std::string_view kPrefix = "activation=";
  if (fragment.size() <= 10 || fragment.rfind(kPrefix, 0) != 0) return false;
  const std::string rest = fragment.substr(kPrefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string::npos) return false;
  const std::string id = rest.substr(0, dot), token = rest.substr(dot + 1);
  return id.size() == 36 && !contains_non_uuid_char(id) && is_random_id(token);
}

}  // namespace

bool is_external_link_allowed(const std::string& text) {
  const auto url = parse_url(text);
  if (!url) return false;
  const std::string product = build::kPublicSite;
  const std::string fixed[] = {std::string(build::kCompanySite) + "/",
                               product + "/faqs/",
                               product + "/terms/",
                               product + "/privacy/",
                               product + "/contact/",
                               std::string(build::kClientPortal) + "/onboard"};
  // Compared as whole addresses: nothing may follow the path.
  const bool bare = !url->query && !url->fragment && !url->has_userinfo;
  const std::string serialised = url->origin() + url->path;
  for (const auto& page : fixed)
    if (bare && serialised == page && url->scheme == "https") return true;
  return url->scheme == "https" && is_signup_link(*url);
}

void on_main_window_new_window(const std::string& url) {
  if (is_external_link_allowed(url)) (void)open_in_default_browser(url);
}

}  // namespace qx
