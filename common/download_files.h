// Saving a download into a folder without ever replacing or removing a file that is there:
// the name loses its path parts, the data lands in a temporary file of our own, and the
// finished file takes the first free name ("report.pdf", "report (1).pdf", ...).
#pragma once

#include <string>
#include <string_view>

#include "common/safe_files.h"

namespace qx::downloads {

// The name to save `suggested` under: its last path component ('/' and '\' both separate),
// at most 255 bytes; "download" when no usable name remains ("", ".", "..").
std::string plain_name(std::string_view suggested);

// The `n`-th choice of name for `name`: itself for 0, else " (n)" before the extension,
// shortened to stay within 255 bytes.
std::string numbered_name(std::string_view name, int n);

// Creates a new, empty temporary file in `folder` (never an existing one) and answers its
// name.
files::FileResult<std::string> create_temp(int folder);

// Gives the finished temporary file `temp` the first free numbered form of `name` and
// answers that name. An existing file is never replaced; on failure `temp` stays.
files::FileResult<std::string> place(int folder, std::string_view temp, std::string_view name);

}  // namespace qx::downloads
