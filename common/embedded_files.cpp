/*
 * Finds a built-in file by linear search, the first match winning, and unpacks it in memory.
 */
#include "common/embedded_files.h"

#include <brotli/decode.h>

namespace qx {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& file : files)
    if (file.path == path) return &file;
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written, so a shorter
  // result is refused too.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(file.compressed_size, file.compressed, &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
  return out;
}

}  // namespace qx
