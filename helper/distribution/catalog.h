// The signed component catalog (`manifest.json`): its records, how they are read from JSON,
// and every rule a catalog, a component and a file entry must pass before anything named in
// it is downloaded or installed. The rules run only on bytes whose signature was verified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qx::helper {

inline constexpr char kInvalidCatalog[] = "Runtime compatibility or validity check failed.";
inline constexpr char kIncompatible[] =
    "The runtime API, schema or PostgreSQL requirements are incompatible.";
inline constexpr char kNotesTooLong[] = "Release notes exceed limit.";
inline constexpr char kInvalidDesktopPackage[] = "Invalid desktop package or release channel.";
inline constexpr char kIncompleteSet[] = "Incomplete runtime set.";
inline constexpr char kInvalidComponent[] = "Invalid component metadata.";
inline constexpr char kUnsafePath[] = "Unsafe component path.";
inline constexpr char kUnexpectedFile[] = "Unexpected component file.";
inline constexpr char kSchemaDowngrade[] = "Runtime schema downgrade rejected.";
inline constexpr char kComponentDowngrade[] =
    "Component downgrade or conflicting release rejected.";
inline constexpr char kDesktopRemoved[] = "Catalog removed the accepted Desktop release.";
inline constexpr char kDesktopDowngrade[] =
    "Desktop release downgrade or conflicting digest rejected.";
inline constexpr char kCoordinatedBackend[] =
    "Schema change requires a coordinated backend update.";

inline constexpr char kTarget[] = "linux-x64";
inline constexpr std::string_view kComponentNames[] = {"postgres", "backend", "portal"};

struct Entry {
  std::string path;
  std::int64_t bytes = 0;
  std::string sha256;
};

struct Package {
  std::string name;
  std::string version;
  std::int64_t sequence = 0;
  std::string url;
  std::int64_t bytes = 0;
  std::string sha256;
  std::vector<std::string> dependencies;
  std::optional<std::vector<Entry>> files;
};

struct Compatibility {
  std::string min_desktop;
  std::string max_desktop_exclusive;
  std::int64_t supervisor = 0;
  std::int64_t backend_api = 0;
  std::int64_t portal_api = 0;
  std::int64_t sync_protocol = 0;
  std::int64_t database_schema = 0;
  std::int64_t postgres_major = 0;
};

struct DesktopPackage {
  std::string version;
  std::int64_t bytes = 0;
  std::string sha256;
};

struct Catalog {
  std::int64_t format = 0;
  std::string channel;
  std::string target;
  std::int64_t schema = 0;
  std::string signature;
  std::optional<std::string> min_desktop;
  std::optional<std::string> expires;
  std::optional<Compatibility> compatibility;
  std::optional<DesktopPackage> application;
  std::string notes;
  std::optional<std::vector<Package>> components;

  // The component of that name; the catalog must have passed the rules.
  const Package& component(std::string_view name) const;
  // The workspace database schema the catalog expects (1 without `compatibility`).
  std::int64_t database_schema() const;
};

// Reads the record; unknown keys are ignored, a missing key leaves its field empty, a value
// of the wrong type is refused.
Result<Catalog> catalog_from_json(const nlohmann::ordered_json& value);
Result<Package> package_from_json(const nlohmann::ordered_json& value);

// The header, contract, set, component and entry rules, after the signature was verified.
// `installed` skips the expiry. `now` is Unix seconds.
Status validate_catalog(const Catalog& catalog, std::string_view channel, bool installed,
                        std::int64_t now);
// The format-3 compatibility and release rules.
Status ValidateContract(const Catalog& catalog, std::string_view channel);
// The path rule and the file-name rule of each component.
bool Relative(std::string_view path);
bool Allowed(std::string_view component, std::string_view path);
// The rollback rules between the accepted catalog and a new one.
Status CheckFloor(const Catalog& old_catalog, const Catalog& next);

// 64 upper-case hexadecimal digits.
bool is_upper_sha256(std::string_view text);
// Unix seconds of a date and time ("2027-01-31T12:00:00Z", an offset, or local time).
Result<std::int64_t> parse_date_time(std::string_view text);

}  // namespace qx::helper
