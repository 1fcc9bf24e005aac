#include "src/application/welcome_guard.h"

#include "common/url.h"
#include "platform/main_loop.h"

namespace qx {
namespace {

// "about:blank" and other addresses without an authority are URLs all the same.
bool has_scheme(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return false;
  }
  return true;
}

}  // namespace

Status check_welcome_window(const std::string& label, const std::optional<std::string>& address) {
  if (label != "main") return fail(kNotFromSettings);
  if (!address) return fail(kCannotIdentifyWelcome);
  const auto url = parse_url(*address);
  if (!url) return fail(has_scheme(*address) ? kNotFromWelcome : kCannotIdentifyWelcome);
  // Only the asset scheme on host "localhost", without an explicit port. This build serves
  // the front end on nothing else, so no http(s) address can stand in for it.
  if (url->scheme == config::kAssetScheme && url->host == config::kAssetHost && !url->port &&
      !url->has_userinfo)
    return success();
  return fail(kNotFromWelcome);
}

Status require_welcome_window(Application& app, const std::string& label) {
  auto address = platform::run_on_main([&app, &label]() -> std::optional<std::string> {
    platform::WebWindow* window = app.window(label);
    return window ? window->current_url() : std::nullopt;
  });
  if (label != "main") return fail(kNotFromSettings);
  return check_welcome_window(label, address ? *address : std::nullopt);
}

}  // namespace qx
