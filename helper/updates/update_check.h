// One update check against the feed: the offered catalog is verified, held against the
// accepted catalog and the last offer, the summary is written, verified downloads are staged
// when the operation or the preferences ask for it, and one result sentence answers.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "helper/updates/update_engine.h"
#include "helper/updates/update_options.h"

namespace qx::helper {

inline constexpr char kChecksOff[] = "Automatic update checks are off";
inline constexpr char kUnknownOperation[] = "Unknown update operation.";
inline constexpr char kNoMaintenanceRelease[] =
    "The feed has no signed Desktop 2.0 maintenance release.";
inline constexpr char kUpToDate[] = "You are up to date";
inline constexpr char kDesktopReady[] =
    "Verified update ready \u00B7 Restart Desktop to install the application.";
inline constexpr char kRuntimeReady[] =
    "Verified runtime update ready \u00B7 Close and reopen Desktop to finish updating your school "
    "workspace.";
inline constexpr char kTrialMaintenance[] =
    "Trial maintenance required \u00B7 Choose Apply runtime update to back up your trial and "
    "activate the signed runtime.";
inline constexpr char kUpdatesAvailablePrefix[] = "Updates available \u00B7 ";

// Whether the connection is unmetered; a slow or failed answer counts as metered.
using UnmeteredFn = std::function<bool()>;

Result<std::string> Check(UpdateEngine& engine, const std::string& action,
                          const UpdateOptions& prefs, const UnmeteredFn& unmetered);

// The text of `last-check.txt`; `now` is the time of the check.
std::string Summary(const std::string& installed_desktop, const Catalog* old,
                    const std::vector<Package>& changes, const std::string& notes, std::time_t now);
// A byte count with the user's digit grouping (groups of three with "," when the locale
// has none).
std::string grouped(std::int64_t value);

}  // namespace qx::helper
