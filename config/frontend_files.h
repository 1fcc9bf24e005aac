// The front end's files, embedded at build time.
#pragma once

#include <span>

#include "common/embedded_files.h"

namespace qx {
std::span<const EmbeddedFile> frontend_files();
}
