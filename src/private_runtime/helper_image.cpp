/*
 * Hands out the helper program's bytes: those linked in between two symbols, unless a replacement
 * has been set.
 */
#include "src/private_runtime/helper_image.h"

#include <atomic>

extern "C" {
extern const unsigned char qx_runtime_helper_image_start[];
extern const unsigned char qx_runtime_helper_image_end[];
}

namespace qx {
namespace {

struct Replacement {
  std::atomic<const unsigned char*> data{nullptr};
  std::atomic<std::size_t> size{0};
};

Replacement& replacement() {
  static Replacement r;
  return r;
}

}  // namespace

HelperImage runtime_helper_image() {
  if (const unsigned char* data = replacement().data.load())
    return HelperImage(data, replacement().size.load());
  return HelperImage(
      qx_runtime_helper_image_start,
      static_cast<std::size_t>(qx_runtime_helper_image_end - qx_runtime_helper_image_start));
}

void replace_runtime_helper_image(HelperImage image) {
  // The size is stored before the pointer, and readers load the pointer first, so whoever sees the
  // first replacement's pointer also finds its size.
  replacement().size.store(image.size());
  replacement().data.store(image.data());
}

}  // namespace qx
