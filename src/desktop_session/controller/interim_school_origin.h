// Stands in for the shared school-origin rule `is_school_origin` of this subsystem until it
// lands: every caller should call that instead, and this file should go.
#pragma once

#include <string>
#include <string_view>

#include "config/build_settings.h"
#include "src/desktop_session/controller/school_address.h"

namespace qx {

inline bool interim_is_school_origin(std::string_view origin) {
  if (origin == build::kCentralOrigin) return true;
  constexpr std::string_view kScheme = "https://";
  const std::string suffix = std::string(".") + build::kSchoolDomain;
  if (origin.size() <= kScheme.size() + suffix.size()) return false;
  if (!origin.starts_with(kScheme) || !origin.ends_with(suffix)) return false;
  return is_dns_label(
      origin.substr(kScheme.size(), origin.size() - kScheme.size() - suffix.size()));
}

}  // namespace qx
