// The executable's identity as an ELF note section `.note.quillmar`, the counterpart of a
// version resource: the self-update recognises an installer and the installed program by
// "ProductName" and "ProductVersion".
#include <cstdint>

#include "config/build_settings.h"

namespace {

// name "Quillmar\0" padded to 12 bytes; the descriptor is NUL-separated key=value pairs.
#define QX_DESC                                                                      \
  "CompanyName=Quillmar Bytes Technologies\0FileDescription=Quillmar School Desktop" \
  "\0FileVersion=" QX_VERSION "\0ProductName=Quillmar School Desktop\0ProductVersion=" QX_VERSION

struct alignas(4) IdentityNote {
  std::uint32_t name_size = 9;
  std::uint32_t desc_size = sizeof(QX_DESC);
  std::uint32_t type = 1;
  char name[12] = "Quillmar";
  char desc[(sizeof(QX_DESC) + 3) / 4 * 4] = QX_DESC;
};

// The alignment is stated on the object too: without it the compiler widens a large object's
// alignment (to 32 on x86-64), and a note section must be aligned to 4 for its readers.
[[gnu::used, gnu::section(".note.quillmar")]] alignas(4) const IdentityNote kIdentityNote{};

}  // namespace
