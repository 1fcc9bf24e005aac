/*
 * Loads and saves the three update preferences as one small JSON object. Loading guards the path,
 * refuses links, bounds the size and checks the type of each known key; a missing file yields the
 * defaults, while other failures are returned as errors so the caller can tell them from a real
 * choice.
 */
#include "helper/updates/update_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "common/system_error.h"
#include "helper/runtime_paths.h"

namespace qx::helper {
namespace {

constexpr std::size_t kPreferencesLimit = 65536;
constexpr char kInvalidPreferences[] = "The update preferences are not valid.";

}  // namespace

Result<UpdateOptions> Options(const std::filesystem::path& path) {
  if (auto guarded = Guard(path); !guarded) return std::move(guarded).take_error();
  UpdateOptions options;
  auto opened = files::open_for_reading(AT_FDCWD, path, files::Links::kRefuse, kPreferencesLimit);
  if (!files::ok(opened)) {
    const auto& error = files::error_of(opened);
    if (error.kind == files::Failure::kNotFound) return options;
    if (error.kind == files::Failure::kLinked) return fail(kLinkedPath);
    if (error.kind == files::Failure::kTooLarge) return fail(kInvalidPreferences);
    return system_error(error.err);
  }
  // The limit is applied again to the bytes read, because the file may have grown since it was
  // opened.
  auto read = files::read_to_end(std::get<files::ReadableFile>(opened).fd.get(), kPreferencesLimit);
  if (!files::ok(read)) {
    const auto& error = files::error_of(read);
    return error.kind == files::Failure::kTooLarge ? fail(kInvalidPreferences)
                                                   : system_error(error.err);
  }
  const std::string text = std::move(std::get<std::string>(read));
  auto json = parse_strict_json(text, kPreferencesLimit, "The update preferences");
  if (!json) return std::move(json).take_error();
  if (!json->is_object()) return fail(kInvalidPreferences);
  // Each key overwrites its default only when present: {"download": false} leaves check and notify
  // true. A known key holding 0, null or "true" refuses the whole file, while unknown keys are
  // ignored.
  for (auto [key, field] :
       {std::pair{"check", &options.check}, std::pair{"download", &options.download},
        std::pair{"notify", &options.notify}}) {
    auto it = json->find(key);
    if (it == json->end()) continue;
    if (!it->is_boolean()) return fail(kInvalidPreferences);
    *field = it->get<bool>();
  }
  return options;
}

Status WriteOptions(const std::filesystem::path& path, const UpdateOptions& options) {
  // Built from the three fields alone, so unknown keys that Options passed over are lost at the
  // next save.
  nlohmann::ordered_json value = {
      {"check", options.check}, {"download", options.download}, {"notify", options.notify}};
  return Atomic(path, value.dump());
}

}  // namespace qx::helper
