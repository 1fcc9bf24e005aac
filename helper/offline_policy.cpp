/*
 * Turns one reading of the machine policy into a permission: an absent value or exactly 1
 * succeeds, another value or type fails as disabled, and an unreadable policy fails with its own
 * message.
 */
#include "helper/offline_policy.h"

#include "common/machine_policy.h"

namespace qx::helper {

Status check_offline_data_policy(const std::filesystem::path& registry_root) {
  const PolicyReading reading = read_machine_policy(kAllowPersonalOfflineData, registry_root);
  switch (reading.kind) {
    case PolicyReading::Kind::kAbsent:
      return success();
    case PolicyReading::Kind::kValue:
      if (reading.value == 1) return success();
      return fail(kOfflineDataDisabled);
    case PolicyReading::Kind::kOtherType:
      return fail(kOfflineDataDisabled);
    case PolicyReading::Kind::kUnreadable:
      break;
  }
  return fail(kPolicyUnreadable);
}

}  // namespace qx::helper
