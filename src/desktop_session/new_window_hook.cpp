#include "src/desktop_session/new_window_hook.h"

#include "common/random_id.h"
#include "common/url.h"
#include "config/build_settings.h"
#include "src/standard/shell_commands.h"

namespace qx {
namespace {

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
  return is_uuid_text(id) && is_random_id(token);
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
