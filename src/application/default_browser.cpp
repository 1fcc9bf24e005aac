/*
 * Turns the platform launcher's yes or no into a Status with one fixed error sentence.
 */
#include "src/application/default_browser.h"

#include "platform/launcher.h"

namespace qx {

Status open_in_default_browser(const std::string& url) {
  if (!platform::open_with_default_handler(url)) return fail(kBrowserLaunchFailed);
  return success();
}

}  // namespace qx
