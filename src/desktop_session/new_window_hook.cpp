#include "src/desktop_session/new_window_hook.h"

#include "common/random_id.h"
#include "config/build_settings.h"
#include "src/application/default_browser.h"

namespace qx {
namespace {

// The client portal's sign-up link: /onboard#activation=<UUID>.<43-character token>, nothing
// else (no user, no query) between the portal's origin and the fragment.
bool is_signup_link(const std::string& url) {
  const std::string prefix = std::string(build::kClientPortal) + "/onboard#";
  if (url.rfind(prefix, 0) != 0) return false;
  const std::string fragment = url.substr(prefix.size());
  constexpr std::string_view kPrefix = "activation=";
  if (fragment.size() <= 10 || fragment.rfind(kPrefix, 0) != 0) return false;
  const std::string rest = fragment.substr(kPrefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string::npos) return false;
  const std::string id = rest.substr(0, dot), token = rest.substr(dot + 1);
  return is_uuid_text(id) && is_random_id(token);
}

}  // namespace

// The address arrives as the web view serialised it and is compared as that text, byte for
// byte: a parser that drops an empty query or fragment ("/privacy/#") would let it pass.
bool is_external_link_allowed(const std::string& url) {
  const std::string product = build::kPublicSite;
  const std::string fixed[] = {std::string(build::kCompanySite) + "/",
                               product + "/faqs/",
                               product + "/terms/",
                               product + "/privacy/",
                               product + "/contact/",
                               std::string(build::kClientPortal) + "/onboard"};
  for (const auto& page : fixed)
    if (url == page) return true;
  return is_signup_link(url);
}

void on_main_window_new_window(const std::string& url) {
  if (is_external_link_allowed(url)) (void)open_in_default_browser(url);
}

}  // namespace qx
