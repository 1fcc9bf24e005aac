/*
 * Surveys what an earlier installation left on the machine and gathers it into one ReviewObject.
 * The registry is read through two views, then the default data folder and the program folders are
 * added; only when exactly one data location is known are its configuration, archives and folders
 * read, and services are matched to locations last. Trouble has three levels: an issue is noted in
 * the result, BlockFailed ends the reading of the data location, and Abort ends the whole review
 * and becomes the failure that Inspect returns.
 */
#include "helper/legacy/legacy_inspect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <string>

#include "common/registry.h"
#include "common/safe_files.h"
#include "helper/legacy/legacy_config.h"
#include "helper/runtime_paths.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

constexpr char kProductKey[] = "SOFTWARE\\Quillmar Bytes\\ZOLT Zuvi";
constexpr char kUninstall[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr char kMachineHive[] = "HKEY_LOCAL_MACHINE\\";
constexpr const char* kUninstallNames[] = {"Quillmar School", "ZOLT Desktop"};
constexpr const char* kProgramFolders[] = {"Quillmar School", "ZOLT Desktop"};
constexpr const char* kExecutables[] = {"ZOLT Desktop", "zolt-desktop", "Quillmar School"};
constexpr char kBackupSuffix[] = ".zoltbackup";

// A failure that ends the review: a linked location or an unreadable registration.
struct Abort {
  std::string sentence;
};

// Gathers findings across both registry views. The image paths are kept beside the result because
// services can be matched only once the list of locations is complete.
struct Review {
  protocol::ReviewObject object;
  std::vector<std::string> roots;  // compared exactly: this file system tells letter case apart
  std::vector<std::pair<std::string, std::string>> services;  // name → image path, in order

  void raise(const char* issue) {
    if (std::find(object.issues.begin(), object.issues.end(), issue) == object.issues.end())
      object.issues.emplace_back(issue);
  }
  static void add_once(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  }
};

// The registry views: the 32-bit view of SOFTWARE is its WOW6432Node sub-key.
std::string in_view(std::string_view key, bool wow64) {
  // Only SOFTWARE keys differ between the views. A key under SYSTEM gives the same path for both,
  // so the services are read twice from one place.
  constexpr std::string_view kSoftware = "SOFTWARE\\";
  if (wow64 && key.starts_with(kSoftware))
    return std::string(kMachineHive) + "SOFTWARE\\WOW6432Node\\" +
           std::string(key.substr(kSoftware.size()));
  return std::string(kMachineHive) + std::string(key);
}

// A data location as one entry of the list: its lexical form without a trailing separator, so
// that "/x/Zuvi/" and "/x/Zuvi" name one location.
std::string location_entry(const fs::path& path) {
  // Purely textual: "/x/a/../Zuvi/" becomes "/x/Zuvi" without a look at the disk, and "/" keeps
  // its only character.
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string trim_quotes(std::string text) {
  const auto first = text.find_first_not_of('"');
  // Text that is empty or made only of quotes has no first character to keep; quotes in the middle
  // of other text stay.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of('"') - first + 1);
}

// A value as text; a missing one is empty, one of another kind cannot be read.
std::string Value(const nlohmann::json& key, const char* name) {
  const auto it = key.find(name);
  if (it == key.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // An unsigned number becomes decimal text; a negative number, a list or any other kind falls
  // through to the Abort.
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  throw Abort{kRegistrationUnreadable};
}

// kAbsent lets the caller go on to the next key, kStop ends the current view after an issue was
// raised, and kValues means that the values were filled in.
enum class Opened { kAbsent, kStop, kValues };

Opened open_key(Review& review, const LegacyMachine& machine, std::string_view key, bool wow64,
                nlohmann::json& values) {
  using Kind = KeyReading::Kind;
  auto reading = read_registry_key(machine.registry_root, in_view(key, wow64));
  switch (reading.kind) {
    case Kind::kAbsent:
      return Opened::kAbsent;
    case Kind::kDenied:
      review.raise(kIssueRegistrationAccess);
      return Opened::kStop;
    case Kind::kProtected:
      review.raise(kIssueRegistrationProtected);
      return Opened::kStop;
    case Kind::kUnreadable:
      throw Abort{kRegistrationUnreadable};
    case Kind::kValues:
      break;
  }
  values = std::move(reading.values);
  return Opened::kValues;
}

void inspect_view(Review& review, const LegacyMachine& machine, bool wow64) {
  static const std::regex kVersion("^1\\.[0-9]+\\.[0-9]+$");
  auto& o = review.object;
  nlohmann::json key;
  switch (open_key(review, machine, kProductKey, wow64, key)) {
    case Opened::kStop:
      // Ends this view only: what was gathered so far stays, and inspect still reads the other
      // view.
      return;
    case Opened::kAbsent:
      break;
    case Opened::kValues: {
      o.present = true;
      const std::string root = trim_quotes(Value(key, "InstallRoot"));
      // Text that is not a local path becomes an issue, while a missing or empty value is passed
      // over.
      if (LocalPath(root))
        Review::add_once(review.roots, location_entry(root));
      else if (!root.empty())
        review.raise(kIssueRegisteredLocation);
    }
  }
  for (const char* name : kUninstallNames) {
    switch (open_key(review, machine, std::string(kUninstall) + name, wow64, key)) {
      case Opened::kStop:
        return;
      case Opened::kAbsent:
        continue;
      case Opened::kValues:
        break;
    }
    o.present = true;
    const std::string version = Value(key, "DisplayVersion");
    // "1.4.12" is listed; "1.4" and "2.0.0" are left out without an issue, though the product
    // still counts as present.
    if (std::regex_match(version, kVersion)) Review::add_once(o.versions, version);
    const std::string location = trim_quotes(Value(key, "InstallLocation"));
    // Unlike the data location above, an unusable program location is dropped without an issue.
    if (LocalPath(location)) Review::add_once(o.applications, location);
  }
  for (const char* name : kServiceNames) {
    switch (open_key(review, machine, std::string(kServicesKey) + name, wow64, key)) {
      case Opened::kStop:
        return;
      case Opened::kAbsent:
        continue;
      case Opened::kValues:
        break;
    }
    o.present = true;
    const std::string image = Value(key, "ImagePath");
    // The second view finds the name already listed and replaces its image path in place, so a
    // service appears once and keeps its position.
    auto it = std::find_if(review.services.begin(), review.services.end(),
                           [&](const auto& s) { return s.first == name; });
    if (it == review.services.end())
      review.services.emplace_back(name, image);
    else
      it->second = image;
  }
}

// Turns a failure of Guard into an Abort carrying its sentence, so callers need no check of their
// own.
void guard(const fs::path& path) {
  if (auto guarded = Guard(path); !guarded) throw Abort{guarded.error()};
}

// Opens an existing folder without following links; empty when it does not exist.
// A link aborts the review; any other failure returns the errno through `err`.
std::optional<UniqueFd> open_folder(const fs::path& path, int& err) {
  // A missing folder sets err to 0 and other failures set it to a nonzero value, EIO when no errno
  // is known. Success leaves err alone, so it must be reset before reuse.
  auto folder = files::open_absolute_folder(path, false);
  if (files::ok(folder)) return std::move(std::get<UniqueFd>(folder));
  const auto& error = files::error_of(folder);
  if (error.kind == files::Failure::kLinked) throw Abort{kLinkedPath};
  err = error.kind == files::Failure::kNotFound ? 0 : (error.err ? error.err : EIO);
  return std::nullopt;
}

// Carries no text, because inspect turns it into one fixed issue.
struct BlockFailed {};

void read_location(Review& review, const fs::path& root) {
  auto& o = review.object;
  guard(root);
  const fs::path backend = root / "runtime" / "backend";
  guard(backend / ".env");
  int err = 0;
  auto backend_folder = open_folder(backend, err);
  // Even a missing folder fails here, unlike the backups below, since without it there is no
  // configuration to read.
  if (!backend_folder) throw BlockFailed{};
  auto bytes = files::read_file(backend_folder->get(), ".env", kMaxConfigBytes);
  if (!files::ok(bytes)) {
    if (files::error_of(bytes).kind == files::Failure::kLinked) throw Abort{kLinkedPath};
    throw BlockFailed{};
  }
  auto config = Config(std::get<std::string>(bytes));
  if (!config) throw BlockFailed{};
  // Stored before the later steps, so the configuration stays in the result even if reading the
  // backups fails.
  o.config = std::move(*config);

  guard(root / "backups");
  err = 0;
  auto backups = open_folder(root / "backups", err);
  if (!backups && err != 0) throw BlockFailed{};
  std::int64_t count = 0;
  if (backups) {
    // fdopendir takes over the descriptor and closedir closes it; the duplicate keeps the original
    // open for fstatat.
    const int fd = ::dup(backups->get());
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
      if (fd >= 0) ::close(fd);
      throw BlockFailed{};
    }
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      // sizeof counts the terminating zero, so the suffix has 11 characters and a name must be
      // longer: "a.ZoltBackup" counts, ".zoltbackup" alone does not.
      if (name.size() <= sizeof kBackupSuffix - 1) continue;
      std::string suffix = name.substr(name.size() - (sizeof kBackupSuffix - 1));
      std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                     [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
      if (suffix != kBackupSuffix) continue;
      struct stat st {};
      // Links are not followed, so a link to an archive is not counted.
      if (::fstatat(backups->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode))
        ++count;
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) throw BlockFailed{};
  }
  o.archives = count;

  for (const char* name : {"media", "private"}) {
    guard(backend / name);
    err = 0;
    const bool exists = open_folder(backend / name, err).has_value();
    // A missing name (0) and one that is not a folder (ENOTDIR) both mean that the folder does not
    // exist; any other error fails the block.
    if (!exists && err != 0 && err != ENOTDIR) throw BlockFailed{};
    (std::string_view(name) == "media" ? o.media : o.attachments) = exists;
  }
}

protocol::ReviewObject inspect(const LegacyMachine& machine) {
  Review review;
  auto& o = review.object;
  inspect_view(review, machine, false);
  inspect_view(review, machine, true);

  const fs::path fallback = machine.program_data / "Quillmar Bytes" / "ZOLT Zuvi";
  guard(fallback);
  struct stat st {};
  if (::lstat(fallback.c_str(), &st) == 0) {
    // The same textual form as for registered locations keeps this folder from counting as a
    // second one when the registry names it too.
    Review::add_once(review.roots, location_entry(fallback));
    o.present = true;
  } else if (errno == EACCES || errno == EPERM) {
    review.raise(kIssueLocationProtected);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    review.raise(kIssueLocationReview);
  }

  for (const fs::path& programs : {machine.program_files, machine.program_files_x86})
    for (const char* folder : kProgramFolders)
      for (const char* exe : kExecutables) {
        struct stat file {};
        // stat follows links, so a linked executable counts. Several executables in one folder
        // still give one entry.
        if (::stat((programs / folder / exe).c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
          Review::add_once(o.applications, (programs / folder).native());
          o.present = true;
        }
      }

  // With no location there is nothing to read and no issue; with several, none is read.
  if (review.roots.size() == 1) {
    try {
      read_location(review, review.roots.front());
    } catch (const BlockFailed&) {
      review.raise(kIssueConfiguration);
    }
  } else if (review.roots.size() > 1) {
    review.raise(kIssueMultipleLocations);
  }

  for (const auto& service : review.services) {
    const std::string& name = service.first;
    o.services.push_back(name);
    if (std::any_of(review.roots.begin(), review.roots.end(), [&](const std::string& root) {
          return MatchesWrapper(service.second, root, name);
        }))
      o.matched.push_back(name);
  }
  // Matched names are a subset of the services, so a smaller count means that some image path fits
  // no location. Without services, 0 < 0 raises nothing.
  if (o.matched.size() < o.services.size()) review.raise(kIssueServiceLocation);
  o.roots = review.roots;
  // A member is not moved out by a plain return. The reference o points into it, so this must stay
  // the last use.
  return std::move(review.object);
}

}  // namespace

Result<protocol::ReviewObject> Inspect(const LegacyMachine& machine) {
  try {
    return inspect(machine);
  } catch (const Abort& abort) {
    return fail(abort.sentence);
  }
}

}  // namespace qx::helper
