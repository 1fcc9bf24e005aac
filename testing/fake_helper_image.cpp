/*
 * Wraps the helper image linked into the test program as a byte span, installs it in place of the
 * runtime helper and steers the fake through environment variables. A process gets its environment
 * when it starts, so the folder variables must be set before the helper run that should see them.
 */
#include "testing/fake_helper_image.h"

#include <csignal>
#include <cstdlib>

#include "src/private_runtime/helper_image.h"

extern "C" {
extern const unsigned char qx_fake_helper_image_start[];
extern const unsigned char qx_fake_helper_image_end[];
}

namespace qx::testing {

std::span<const unsigned char> fake_helper_image() {
  // The end symbol lies one past the last byte, so the pointer difference is the size.
  return {qx_fake_helper_image_start,
          static_cast<std::size_t>(qx_fake_helper_image_end - qx_fake_helper_image_start)};
}

void use_fake_helper() {
  replace_runtime_helper_image(fake_helper_image());
  ::signal(SIGPIPE, SIG_IGN);
}

void use_fake_helper_files(const std::filesystem::path& folder) {
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  ::setenv("QX_FAKE_HELPER_SCRIPT", (folder / "script").c_str(), 1);
  std::filesystem::create_directories(folder / "record");
  ::setenv("QX_FAKE_HELPER_RECORD", (folder / "record").c_str(), 1);
}

void forget_fake_helper_files() {
  ::unsetenv("QX_FAKE_HELPER_SCRIPT");
  ::unsetenv("QX_FAKE_HELPER_RECORD");
}

}  // namespace qx::testing
