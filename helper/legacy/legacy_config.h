// The predecessor's configuration rules: which paths count as local, which service image is
// the data location's wrapper program, and which configuration values are accepted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::helper {

inline constexpr const char* kServiceNames[] = {"ZOLT.Zuvi.Backend", "ZOLT.Zuvi.Portal",
                                                "ZOLT.Zuvi.Sync"};
inline constexpr std::size_t kMaxConfigBytes = 1048576;

// An absolute path on this computer: one leading '/', not the network form "//host/…".
bool LocalPath(std::string_view path);

// True only for one of the service names whose image path (white space around it ignored,
// optionally in double quotes) is exactly the file named after the service directly in the
// local data location `root`.
bool MatchesWrapper(std::string_view image_path, const std::filesystem::path& root,
                    std::string_view service);

// The accepted value of a configuration key, or nothing.
std::optional<std::string> SafeValue(std::string_view key, std::string_view raw);

// The accepted keys of a configuration file's bytes, in the order of their lines; nothing when
// any value fails its rule or a key repeats.
std::optional<std::vector<std::pair<std::string, std::string>>> Config(std::string_view bytes);

// A GUID in one of its common written forms, as 8-4-4-4-12 lower-case hexadecimal digits.
std::optional<std::string> parse_guid(std::string_view text);

}  // namespace qx::helper
