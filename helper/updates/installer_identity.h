// The identity an executable carries in its ELF note `.note.quillmar` (name "Quillmar",
// type 1, NUL-separated key=value pairs): the product name and version by which an installer
// and the installed desktop are recognised.
#pragma once

#include <map>
#include <string>

#include "common/result.h"

namespace qx::helper {

inline constexpr char kProductName[] = "Quillmar School Desktop";

// The note's pairs, read from the open file with positioned reads (the file offset is left
// alone). Not an ELF file, or no identity note: an empty map.
Result<std::map<std::string, std::string>> ReadIdentityNote(int fd);

}  // namespace qx::helper
