// SHA-256 digests written as 64 lower-case hexadecimal digits.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qx {

std::string sha256_hex(std::span<const unsigned char> bytes);
std::string sha256_hex(std::string_view bytes);

// A digest fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void update(const void* data, std::size_t size);
  std::string hex();  // ends the digest

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qx
