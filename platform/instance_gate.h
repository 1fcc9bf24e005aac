// The single-instance gate: an exclusive lock held for the life of the process.
#pragma once

#include <string_view>

namespace qx::platform {

enum class GateResult { kFirst, kSecond };

// Takes the gate named `name` (a Windows-style `Local\…` name is accepted and mapped to a
// lock file). When the gate cannot be set up at all the process counts as the first.
GateResult claim_instance_gate(std::string_view name);

}  // namespace qx::platform
