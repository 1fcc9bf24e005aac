#include "testing/fake_helper_image.h"

extern "C" {
extern const unsigned char qx_fake_helper_image_start[];
extern const unsigned char qx_fake_helper_image_end[];
}

namespace qx::testing {

std::span<const unsigned char> fake_helper_image() {
  return {qx_fake_helper_image_start,
          static_cast<std::size_t>(qx_fake_helper_image_end - qx_fake_helper_image_start)};
}

}  // namespace qx::testing
