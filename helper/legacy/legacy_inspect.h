// The `legacy-review` verb: looks for an earlier installation of the predecessor product in
// the registry files and the machine-wide folders, and reads its one configuration file.
// Read-only; what cannot be read becomes an issue sentence. A linked data location (or any
// linked folder above one of the files it reads) fails the whole review.
#pragma once

#include "common/helper_protocol.h"
#include "common/result.h"
#include "helper/legacy/legacy_machine.h"

namespace qx::helper {

inline constexpr char kIssueRegisteredLocation[] = "Review the registered data location.";
inline constexpr char kIssueRegistrationAccess[] =
    "Administrator access is needed to inspect registration.";
inline constexpr char kIssueRegistrationProtected[] =
    "Windows protected an installation registration.";
inline constexpr char kIssueLocationReview[] = "The legacy location needs administrator review.";
inline constexpr char kIssueLocationProtected[] = "The legacy data location is protected.";
inline constexpr char kIssueConfiguration[] =
    "An administrator must verify the school configuration and backup locations.";
inline constexpr char kIssueMultipleLocations[] =
    "Multiple legacy data locations need reconciliation.";
inline constexpr char kIssueServiceLocation[] =
    "An Zuvi service has an unconfirmed executable location.";
inline constexpr char kRegistrationUnreadable[] = "An installation registration cannot be read.";

Result<protocol::ReviewObject> Inspect(const LegacyMachine& machine = {});

}  // namespace qx::helper
