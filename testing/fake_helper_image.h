// The scriptable fake helper (fake_helper.cpp) carried inside a test program, to be put in
// the real helper's place with replace_runtime_helper_image.
#pragma once

#include <span>

namespace qx::testing {

std::span<const unsigned char> fake_helper_image();

}  // namespace qx::testing
