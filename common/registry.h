// The registry layer: read-only JSON files under a root fixed when the program is built.
// One file per key path ("HKEY_LOCAL_MACHINE\SOFTWARE\Policies\X" is the file
// <root>/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/X.json), holding one object whose members are
// the key's values, typed as in the registry: a DWORD is a JSON integer 0..4294967295.
// Nothing is cached; every call reads the file afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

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

struct KeyReading {
  enum class Kind {
    kAbsent,      // no such key file
    kValues,      // the key exists; `values` holds its values
    kDenied,      // reading it was refused for lack of access
    kProtected,   // a security check refused it
    kUnreadable,  // the key file cannot be read for another reason or is malformed
  };
  Kind kind = Kind::kAbsent;
  nlohmann::json values;  // an object when kind is kValues
};

// Reads the whole key at `key_path` (back-slash separated).
KeyReading read_registry_key(const std::filesystem::path& root, std::string_view key_path);

DwordReading read_registry_dword(const std::filesystem::path& root, std::string_view key_path,
                                 std::string_view value_name);

}  // namespace qx
