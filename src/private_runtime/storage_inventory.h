// How much space the local trial workspaces, the registered workspaces and the installed
// runtime components take under the runtime root. Only reads; links are never followed, and a
// tree with a link is refused rather than partly counted.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qx {

inline constexpr char kLinkedStorage[] = "Linked storage requires review.";
inline constexpr char kCannotInspectStorage[] = "Cannot inspect private storage.";
inline constexpr char kCannotReadStorage[] = "Cannot read private storage.";
inline constexpr char kStorageInventoryChanged[] = "Storage inventory changed.";
inline constexpr char kStorageChanged[] = "Storage changed or contains linked files.";

// A JSON array of {"name", "bytes"} rows: each entry of Workspaces ("Local trial"), of
// Registered ("Protected personal workspace"), then `portal`, `backend` and `postgres` of
// Runtime/stable, in the order the folders list them.
Result<nlohmann::json> storage_inventory();
Result<nlohmann::json> storage_inventory(const std::filesystem::path& root);

}  // namespace qx
