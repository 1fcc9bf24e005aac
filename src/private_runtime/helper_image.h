// The runtime helper program that this desktop build carries inside itself, byte for byte
// as it was built with it. Test programs may put another program in its place; it is then
// staged, verified and started exactly like the real one.
#pragma once

#include <span>

namespace qx {

using HelperImage = std::span<const unsigned char>;

// The carried program, or the replacement a test program installed.
HelperImage runtime_helper_image();

// For test programs only: from now on `image` (which must outlive every use) is the helper.
void replace_runtime_helper_image(HelperImage image);

}  // namespace qx
