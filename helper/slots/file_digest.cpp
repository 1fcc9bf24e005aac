/*
 * Computes SHA-256 through OpenSSL and returns it as upper-case hexadecimal. Digest opens a file
 * and passes its descriptor to Hash, which feeds a Sha256 piece by piece until end of file;
 * sha256_hex does the same for bytes already in memory.
 */
#include "helper/slots/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "helper/distribution/feed_reader.h"
#include "helper/runtime_paths.h"

namespace qx::helper {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::update(std::span<const char> bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

// `length` is 32 for SHA-256, which hex_upper turns into 64 characters.
std::string Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &length);
  return hex_upper({md, length});
}

std::string hex_upper(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: 0xAF gives "AF" and 0x05 gives "05".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update({bytes.data(), bytes.size()});
  return sha.finish();
}

Result<std::string> Hash(int fd, const StopSignal& stop, std::size_t buffer_size,
                         std::int64_t* length) {
  Sha256 sha;
  // At least one byte, because a read of zero bytes returns 0 and would pass for the end of the
  // file.
  std::vector<char> buffer(std::max<std::size_t>(buffer_size, 1));
  std::int64_t total = 0;
  for (;;) {
    if (stop.cancelled()) return fail(kCancelled);
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // Going back to the loop's start tests the stop signal again before the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno) + std::string("."));
    if (n == 0) break;
    sha.update({buffer.data(), static_cast<std::size_t>(n)});
    total += n;
  }
  // Written only on success; after an error or a stop the caller's value is untouched. The
  // descriptor stays open and belongs to the caller.
  if (length) *length = total;
  return sha.finish();
}

Result<std::string> Digest(const std::filesystem::path& file, const StopSignal& stop) {
  auto opened = OpenToRead(file, std::numeric_limits<std::uint64_t>::max());
  if (!opened) return std::move(opened).take_error();
  const UniqueFd fd = std::move(opened->fd);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return Hash(fd.get(), stop, 131072);
}

}  // namespace qx::helper
