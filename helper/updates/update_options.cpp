#include "helper/updates/update_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "helper/runtime_paths.h"

namespace qx::helper {
namespace {

constexpr std::size_t kPreferencesLimit = 65536;
constexpr char kInvalidPreferences[] = "The update preferences are not valid.";

Error system_error(int err) {
  return fail(std::strerror(err) + std::string("."));
}

}  // namespace

Result<UpdateOptions> Options(const std::filesystem::path& path) {
  if (auto guarded = Guard(path); !guarded) return std::move(guarded).take_error();
  UpdateOptions options;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return options;
    return errno == ELOOP ? fail(kLinkedPath) : system_error(errno);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kPreferencesLimit) return fail(kInvalidPreferences);
  }
  auto json = parse_strict_json(text, kPreferencesLimit, "The update preferences");
  if (!json) return std::move(json).take_error();
  if (!json->is_object()) return fail(kInvalidPreferences);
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
  nlohmann::ordered_json value = {
      {"check", options.check}, {"download", options.download}, {"notify", options.notify}};
  return Atomic(path, value.dump());
}

}  // namespace qx::helper
