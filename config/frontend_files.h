// The front end's files and the application icon, embedded at build time.
#pragma once

#include <span>

#include "common/embedded_files.h"

namespace qx {
std::span<const EmbeddedFile> frontend_files();
// The application icon, one PNG per size: "/quillmar-school-<size>.png".
std::span<const EmbeddedFile> icon_files();
}  // namespace qx
