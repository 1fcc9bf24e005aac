// The registry layer: read-only JSON files under a root fixed when the program is built.
// One file per key path ("HKEY_LOCAL_MACHINE\SOFTWARE\Policies\X" is the file
// <root>/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/X.json), holding one object whose members are
// the key's values, typed as in the registry: a DWORD is a JSON integer 0..4294967295.
// Nothing is cached; every call reads the file afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qx {

struct DwordReading {
  enum class Kind {
    kAbsent,      // no such key file or no such value in it
    kValue,       // a DWORD was read
    kOtherType,   // the value is there but is not a DWORD
    kUnreadable,  // the key file cannot be read or is malformed
  };
  Kind kind = Kind::kAbsent;
  std::uint32_t value = 0;
};

DwordReading read_registry_dword(const std::filesystem::path& root, std::string_view key_path,
                                 std::string_view value_name);

}  // namespace qx
