/*
 * Seals and opens blobs with OpenSSL's AES-256-GCM. Both directions share one setup step that
 * loads the key, nonce and associated data, and both find the parts of the blob by fixed offsets:
 * the nonce at 4, the ciphertext at 16, the tag in the last 16 bytes. Every failure ends in an
 * empty optional, with no hint of its cause.
 */
#include "common/protected_blob.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace qx {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 4 + 12 + 16 = 32 bytes, which is also the size of a sealed empty text.
constexpr std::size_t kOverhead = kProtectedBlobMagic.size() + kNonceSize + kTagSize;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// OpenSSL's update calls take lengths as int, so larger sizes must be refused before the casts.
bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

// Sets up `ctx` for one direction with key, nonce and associated data.
bool begin(EVP_CIPHER_CTX* ctx, bool encrypt, const ProtectionKey& key, const unsigned char* nonce,
           std::string_view associated) {
  int unused = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. An update with a null output buffer feeds associated data, which is
  // authenticated but not encrypted.
  return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) ==
             1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) ==
             1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) == 1 &&
         (associated.empty() || EVP_CipherUpdate(ctx, nullptr, &unused, bytes(associated),
                                                 static_cast<int>(associated.size())) == 1);
}

}  // namespace

std::optional<std::string> seal_blob(const ProtectionKey& key, std::string_view plain,
                                     std::string_view associated) {
  if (!fits_int(plain.size()) || !fits_int(associated.size())) return std::nullopt;
  std::string out(kProtectedBlobMagic);
  // Sized in full before the pointers are taken, since a later resize could move the buffer under
  // them. Five bytes of text give 37.
  out.resize(kOverhead + plain.size());
  unsigned char* nonce = bytes(out) + kProtectedBlobMagic.size();
  unsigned char* cipher = nonce + kNonceSize;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::nullopt;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int written = 0, final_len = 0;
  // The tag exists only after the final step, so it is fetched last, straight into its place
  // behind the ciphertext.
  if (!ctx || !begin(ctx.get(), true, key, nonce, associated) ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), cipher, &written, bytes(plain),
                                           static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + written, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          cipher + plain.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> open_blob(const ProtectionKey& key, std::string_view blob,
                                     std::string_view associated) {
  // The size test also protects the subtraction below: a blob under 32 bytes would wrap
  // `cipher_size` around to a huge number.
  if (blob.size() < kOverhead ||
      blob.substr(0, kProtectedBlobMagic.size()) != kProtectedBlobMagic || !fits_int(blob.size()) ||
      !fits_int(associated.size()))
    return std::nullopt;
  const unsigned char* nonce = bytes(blob) + kProtectedBlobMagic.size();
  const unsigned char* cipher = nonce + kNonceSize;
  const std::size_t cipher_size = blob.size() - kOverhead;
  unsigned char tag[kTagSize];
  // Copied because the control call takes a non-const pointer.
  std::copy_n(cipher + cipher_size, kTagSize, tag);
  std::string plain(cipher_size, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int written = 0, final_len = 0;
  // The expected tag must be set before the final step, which is where it is compared.
  const bool ok =
      ctx && begin(ctx.get(), false, key, nonce, associated) &&
      (cipher_size == 0 || EVP_DecryptUpdate(ctx.get(), bytes(plain), &written, cipher,
                                             static_cast<int>(cipher_size)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + written, &final_len) == 1;
  if (!ok) {
    // Decryption has already written text here before the tag was checked, so the unauthenticated
    // bytes are wiped and not returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace qx
