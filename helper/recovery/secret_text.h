// Text that must not outlive its use in memory: a passphrase or the recovery input that
// carries one. Move-only; the bytes are overwritten when it is destroyed or replaced.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qx::helper {

// Overwrites the string's bytes (also its spare capacity is left as it was).
void wipe(std::string& text);

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  ~SecretText() { wipe(text_); }
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      other.text_.clear();
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  std::string_view view() const { return text_; }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

}  // namespace qx::helper
