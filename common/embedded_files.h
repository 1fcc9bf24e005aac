// Files carried inside the executable, Brotli-compressed at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qx {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/…"
  std::string_view mime;
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;  // after decompression
};

// Finds `path` in `files` (exact match).
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path);
// The file's bytes; empty when the compressed copy is damaged.
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace qx
