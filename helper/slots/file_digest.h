// SHA-256 of streamed bytes, written as 64 upper-case hexadecimal digits: the form in which
// every digest is compared with a catalog value.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"
#include "helper/stop_watcher.h"

namespace qx::helper {

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const char> bytes);
  // The digest in upper-case hexadecimal; the object is spent afterwards.
  std::string finish();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string hex_upper(std::span<const unsigned char> bytes);
std::string sha256_hex(std::string_view bytes);

// Reads the open file from its current position to its end; `buffer_size` bytes at a time.
// `length` receives the number of bytes read.
Result<std::string> Hash(int fd, const StopSignal& stop, std::size_t buffer_size,
                         std::int64_t* length = nullptr);
// The digest of a file's content; links on the way are refused.
Result<std::string> Digest(const std::filesystem::path& file, const StopSignal& stop);

}  // namespace qx::helper
