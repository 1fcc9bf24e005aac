#include "config/frontend_assets.h"

namespace qx::config {

platform::AssetResponse serve_asset(std::span<const EmbeddedFile> files, const std::string& csp,
                                    std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedFile* file = find_embedded(files, path);
  if (!file) return {.status = 404, .mime = "text/plain; charset=utf-8", .body = "Not found"};
  auto body = decompress(*file);
  if (!body) return {.status = 500, .mime = "text/plain; charset=utf-8", .body = "Damaged asset"};
  return {.status = 200,
          .mime = std::string(file->mime),
          .body = std::move(*body),
          .headers = {{"Content-Security-Policy", csp}, {"Cache-Control", "no-cache"}}};
}

}  // namespace qx::config
