// The protected blob reader. Arbitrary bytes never open; a sealed blob opens to its text
// under its key and name only, and not once any bit of it is changed.
#include <fuzzer/FuzzedDataProvider.h>

#include "common/protected_blob.h"
#include "fuzz/fuzz_check.h"

using namespace qx;
using namespace qx::fuzz;

namespace {
constexpr std::string_view kName = "accounts.index";
ProtectionKey key_of(unsigned char fill) {
  ProtectionKey key;
  key.fill(fill);
  return key;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ProtectionKey key = key_of(0x5A), other = key_of(0xA5);
  // Read as it came: a blob that was not sealed under this key never opens.
  expect(!open_blob(key, text_of(data, size), kName), "unsealed bytes never open");

  FuzzedDataProvider input(data, size);
  const std::size_t flip = input.ConsumeIntegral<std::size_t>();
  const std::string plain = input.ConsumeRemainingBytesAsString();
  auto sealed = seal_blob(key, plain, kName);
  expect(sealed.has_value(), "sealing works");
  expect(sealed->size() == plain.size() + 32 && sealed->starts_with(kProtectedBlobMagic),
         "the blob's form");
  expect(open_blob(key, *sealed, kName) == plain, "a sealed blob opens to its text");
  expect(!open_blob(other, *sealed, kName), "another key never opens it");
  expect(!open_blob(key, *sealed, "accounts.other"), "another name never opens it");
  std::string changed = *sealed;
  const std::size_t bit = flip % (changed.size() * 8);
  changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
  expect(!open_blob(key, changed, kName), "a changed bit is refused");
  expect(!open_blob(key, std::string_view(*sealed).substr(0, sealed->size() - 1), kName),
         "a shortened blob is refused");
  return 0;
}
