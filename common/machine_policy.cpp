/*
 * Turns one registry reading into a yes or no: an absent value permits, a matching one permits,
 * and a wrong type or an unreadable key file refuses.
 */
#include "common/machine_policy.h"

namespace qx {

PolicyReading read_machine_policy(std::string_view name,
                                  const std::filesystem::path& registry_root) {
  return read_registry_dword(registry_root, kPolicyKey, name);
}

bool policy_permits(std::string_view name, const std::filesystem::path& registry_root) {
  const PolicyReading reading = read_machine_policy(name, registry_root);
  // Hiding permits at 0, the other names at 1, so 2 refuses everywhere.
  const std::uint32_t permitting = name == kHideSavedAccounts ? 0 : 1;
  switch (reading.kind) {
    case PolicyReading::Kind::kAbsent:
      return true;
    case PolicyReading::Kind::kValue:
      return reading.value == permitting;
    case PolicyReading::Kind::kOtherType:
    case PolicyReading::Kind::kUnreadable:
      return false;
  }
  return false;
}

}  // namespace qx
