/*
 * Turns catalog JSON into typed records and decides whether they may be accepted. Reading checks
 * only JSON types: catalog_from_json leaves missing fields at their defaults, and validate_catalog
 * then refuses values that break a rule, going from the header through the contract and the
 * component set to each package and its file entries. CheckFloor compares a new catalog with the
 * accepted one and needs both to have passed validate_catalog, because it looks components up
 * without testing that they exist. The first broken rule decides which message is returned.
 */
#include "helper/distribution/catalog.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <set>

#include "config/build_settings.h"
#include "helper/distribution/versions.h"

namespace qx::helper {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kWrongType[] = "The component catalog holds a value of the wrong type.";
constexpr char kNotADate[] = "The catalog's expiry is not a date and time.";
// The byte limits are inclusive: 4 GiB for a component archive, 2 GiB for one file entry and 256
// MiB for the desktop package. The first two do not fit a signed 32-bit integer, so sizes have to
// stay 64-bit throughout.
constexpr std::int64_t kMaxArchiveBytes = 4294967296;
constexpr std::int64_t kMaxEntryBytes = 2147483648;
constexpr std::int64_t kMaxDesktopBytes = 268435456;
constexpr std::size_t kMaxFiles = 50000;
// Counted in UTF-8 characters by ValidateContract, while kMaxPath is counted in bytes by Relative.
constexpr std::size_t kMaxNotes = 8192;
constexpr std::size_t kMaxPath = 240;

// A missing or null key returns true and leaves `out` untouched, so the default of the record
// stands; get_text and get_optional_text follow the same rule. False means a wrong type, which
// includes a fraction such as 1.0, or a number too large for std::int64_t.
bool get_int(const Json& object, const char* key, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // Unsigned values are tested first because the JSON library counts them as integers too:
  // 9223372036854775808 would otherwise reach the signed read below and come out negative.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

bool get_text(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool get_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The array at `key`, or nothing when it is missing or null; false for another type.
bool get_array(const Json& object, const char* key, const Json*& out) {
  out = nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out = &*it;
  return true;
}

// Only types are checked here. A negative size or an unusable path is read as it stands and
// refused later by check_package.
Result<Entry> entry_from_json(const Json& value) {
  if (!value.is_object()) return fail(kWrongType);
  Entry entry;
  if (!get_text(value, "path", entry.path) || !get_int(value, "bytes", entry.bytes) ||
      !get_text(value, "sha256", entry.sha256))
    return fail(kWrongType);
  return entry;
}

Result<Compatibility> compatibility_from_json(const Json& value) {
  if (!value.is_object()) return fail(kWrongType);
  Compatibility c;
  if (!get_text(value, "minDesktop", c.min_desktop) ||
      !get_text(value, "maxDesktopExclusive", c.max_desktop_exclusive) ||
      !get_int(value, "supervisor", c.supervisor) || !get_int(value, "backendApi", c.backend_api) ||
      !get_int(value, "portalApi", c.portal_api) ||
      !get_int(value, "syncProtocol", c.sync_protocol) ||
      !get_int(value, "databaseSchema", c.database_schema) ||
      !get_int(value, "postgresMajor", c.postgres_major))
    return fail(kWrongType);
  return c;
}

Result<DesktopPackage> desktop_from_json(const Json& value) {
  if (!value.is_object()) return fail(kWrongType);
  DesktopPackage d;
  if (!get_text(value, "version", d.version) || !get_int(value, "bytes", d.bytes) ||
      !get_text(value, "sha256", d.sha256))
    return fail(kWrongType);
  return d;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Changes ASCII letters only and does not depend on the locale, so path comparisons give the same
// answer on every machine.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Only `s` is lowered, so `prefix` must be passed in lower case already; the same holds for
// `suffix` in ends_ci.
bool starts_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lowered(s.substr(0, prefix.size())) == prefix;
}

bool ends_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && lowered(s.substr(s.size() - suffix.size())) == suffix;
}

// A letter, a digit, an underscore, a full stop, a plus or a hyphen, one or more.
bool name_characters(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '+' ||
           c == '-';
  });
}

// Name characters then ".so", with any number of ".<digits>" version groups after it.
bool shared_library_name(std::string_view name) {
  // Version groups are cut from the right until the last part is not a number: "libpq.so.5.16"
  // becomes "libpq.so.5", then "libpq.so", whose stem "libpq" is checked. A trailing full stop
  // leaves an empty group, which is_digits refuses.
  for (;;) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || !is_digits(name.substr(dot + 1))) break;
    name = name.substr(0, dot);
  }
  return ends_ci(name, ".so") && name_characters(name.substr(0, name.size() - 3));
}

// `folder` (case-insensitive), name characters and one of the extensions.
bool folder_pattern(std::string_view path, std::string_view folder,
                    std::initializer_list<std::string_view> extensions) {
  if (!starts_ci(path, folder)) return false;
  const std::string_view name = path.substr(folder.size());
  // The stem must be made of name characters, which exclude the slash, so files lie directly in
  // the folder: "assets/index-1.js" passes, while "assets/a/b.js" and "assets/.js" do not.
  for (std::string_view ext : extensions)
    if (ends_ci(name, ext) && name_characters(name.substr(0, name.size() - ext.size())))
      return true;
  return false;
}

// Windows reserves these names with an extension as well, so only the text before the first full
// stop counts: "com1.tar.gz" is refused as "com1", while "com10" has five characters and passes.
bool device_name(std::string_view segment) {
  const std::string name = lowered(segment.substr(0, segment.find('.')));
  if (name == "con" || name == "prn" || name == "aux" || name == "nul") return true;
  return name.size() == 4 && (name.starts_with("com") || name.starts_with("lpt")) &&
         std::isdigit(static_cast<unsigned char>(name[3]));
}

bool segment_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '.' ||
         c == '@' || c == ' ' || c == '[' || c == ']' || c == '-';
}

// Checks one component whose name validate_catalog has already limited to the three known ones.
// The metadata is tested before the files, so `files` is known to be present when the loop
// dereferences it.
Status check_package(const Package& p) {
  const auto three_numbers = [&] {
    auto v = parse_version(p.version);
    return v && v->numbers.size() == 3;
  };
  // The components form a chain: postgres needs nothing, backend needs postgres, and the remaining
  // one, portal, needs backend. The list must match exactly, so an extra or repeated dependency is
  // refused.
  const std::vector<std::string> expected_dependencies =
      p.name == "postgres"  ? std::vector<std::string>{}
      : p.name == "backend" ? std::vector<std::string>{"postgres"}
                            : std::vector<std::string>{"backend"};
  // The url is fully determined by name and digest, as in "backend-<sha256>.zip", so a catalog
  // cannot point to another host or folder.
  const bool ok = p.bytes >= 1 && p.bytes <= kMaxArchiveBytes && p.sequence >= 1 &&
                  is_upper_sha256(p.sha256) && p.url == p.name + "-" + p.sha256 + ".zip" &&
                  three_numbers() && p.files && !p.files->empty() && p.files->size() <= kMaxFiles &&
                  p.dependencies == expected_dependencies;
  if (!ok) return fail(kInvalidComponent);
  std::set<std::string> seen;
  for (const Entry& e : *p.files) {
    if (!Relative(e.path)) return fail(kUnsafePath);
    // Paths are compared in lower case, so "lib/A.so" and "lib/a.so" count as duplicates; on a
    // file system that ignores case, one would overwrite the other. An entry of zero bytes is
    // allowed.
    if (!seen.insert(lowered(e.path)).second || e.bytes < 0 || e.bytes > kMaxEntryBytes ||
        !is_upper_sha256(e.sha256) || !Allowed(p.name, e.path))
      return fail(kUnexpectedFile);
  }
  return success();
}

// The desktop release version rule for the channel: "2.<digits>.<digits>" and its label.
bool desktop_version(std::string_view v, std::string_view channel) {
  // For "2.4.10-beta.3" the steps give minor "4", patch "10" and rest "-beta.3", whose number is
  // "3". The digit limits are 5 for minor and patch and 8 for the label number.
  if (!v.starts_with("2.")) return false;
  v.remove_prefix(2);
  const auto dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view minor = v.substr(0, dot);
  if (!is_digits(minor) || minor.size() > 5) return false;
  v.remove_prefix(dot + 1);
  const auto hyphen = v.find('-');
  const std::string_view patch = v.substr(0, hyphen);
  if (!is_digits(patch) || patch.size() > 5) return false;
  const std::string_view rest = hyphen == std::string_view::npos ? "" : v.substr(hyphen);
  if (channel == "stable") return rest.empty();
  // Channels other than stable and beta use the alpha label. Outside stable the label is required,
  // so a plain "2.4.10" is refused on beta.
  const std::string_view label = channel == "beta" ? "-beta." : "-alpha.";
  if (!rest.starts_with(label)) return false;
  const std::string_view number = rest.substr(label.size());
  return is_digits(number) && number.size() <= 8;
}

}  // namespace

// The result of the search is dereferenced directly, so `name` must be one of the three names that
// validate_catalog guarantees. The reference points into this catalog's vector and ends when that
// vector is changed or destroyed.
const Package& Catalog::component(std::string_view name) const {
  return *std::find_if(components->begin(), components->end(),
                       [&](const Package& p) { return p.name == name; });
}

std::int64_t Catalog::database_schema() const {
  return compatibility ? compatibility->database_schema : 1;
}

Result<Package> package_from_json(const Json& value) {
  if (!value.is_object()) return fail(kWrongType);
  Package p;
  const Json* dependencies = nullptr;
  const Json* files = nullptr;
  if (!get_text(value, "name", p.name) || !get_text(value, "version", p.version) ||
      !get_int(value, "sequence", p.sequence) || !get_text(value, "url", p.url) ||
      !get_int(value, "bytes", p.bytes) || !get_text(value, "sha256", p.sha256) ||
      !get_array(value, "dependencies", dependencies) || !get_array(value, "files", files))
    return fail(kWrongType);
  if (dependencies)
    for (const Json& d : *dependencies) {
      if (!d.is_string()) return fail(kWrongType);
      p.dependencies.push_back(d.get<std::string>());
    }
  // The optional keeps a missing list apart from an empty one while reading; check_package later
  // refuses both.
  if (files) {
    p.files.emplace();
    p.files->reserve(files->size());
    for (const Json& f : *files) {
      auto entry = entry_from_json(f);
      if (!entry) return std::move(entry).take_error();
      p.files->push_back(std::move(*entry));
    }
  }
  return p;
}

Result<Catalog> catalog_from_json(const Json& value) {
  if (!value.is_object()) return fail(kInvalidCatalog);
  Catalog c;
  if (!get_int(value, "format", c.format) || !get_text(value, "channel", c.channel) ||
      !get_text(value, "target", c.target) || !get_int(value, "schema", c.schema) ||
      !get_text(value, "signature", c.signature) ||
      !get_optional_text(value, "minDesktop", c.min_desktop) ||
      !get_optional_text(value, "expires", c.expires) || !get_text(value, "notes", c.notes))
    return fail(kWrongType);
  // Both records are optional: a missing or null one leaves its field empty, and ValidateContract
  // decides whether the format needs it. A present record with one value of the wrong type fails
  // the whole catalog.
  for (const char* key : {"compatibility", "application"}) {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (std::string_view(key) == "compatibility") {
      auto read = compatibility_from_json(*it);
      if (!read) return std::move(read).take_error();
      c.compatibility = std::move(*read);
    } else {
      auto read = desktop_from_json(*it);
      if (!read) return std::move(read).take_error();
      c.application = std::move(*read);
    }
  }
  const Json* components = nullptr;
  if (!get_array(value, "components", components)) return fail(kWrongType);
  if (components) {
    c.components.emplace();
    for (const Json& item : *components) {
      auto package = package_from_json(item);
      if (!package) return std::move(package).take_error();
      c.components->push_back(std::move(*package));
    }
  }
  return c;
}

// Accepting upper case only gives each digest a single spelling, so other rules can compare
// digests as plain strings.
bool is_upper_sha256(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// Reads fixed positions first, then whatever follows the seconds. A fraction must have at least
// one digit and is then dropped, so "12:00:00.9" counts as 12:00:00.
Result<std::int64_t> parse_date_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, optional fraction, then Z, +HH:MM, -HH:MM or nothing (local time).
  const auto number = [&](std::size_t at, std::size_t width, int& out) {
    if (at + width > text.size() || !is_digits(text.substr(at, width))) return false;
    std::from_chars(text.data() + at, text.data() + at + width, out);
    return true;
  };
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test has to come before the first direct index: the later `text[...]` reads go up
  // to position 16 and rely on at least 19 characters.
  if (!number(0, 4, year) || text.size() < 19 || text[4] != '-' || !number(5, 2, month) ||
      text[7] != '-' || !number(8, 2, day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !number(11, 2, hour) ||
      text[13] != ':' || !number(14, 2, minute) || text[16] != ':' || !number(17, 2, second))
    return fail(kNotADate);
  // A second of 60 is let through for leap seconds; timegm and mktime carry it into the next
  // minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return fail(kNotADate);
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return fail(kNotADate);
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::string_view zone = text.substr(at);
  if (zone.empty()) {
    // -1 lets mktime work out whether daylight saving time applies on that date. The result
    // therefore depends on the time zone of the machine.
    tm.tm_isdst = -1;
    const std::time_t local = std::mktime(&tm);
    if (local == static_cast<std::time_t>(-1)) return fail(kNotADate);
    return static_cast<std::int64_t>(local);
  }
  std::int64_t offset = 0;
  if (zone != "Z" && zone != "z") {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !is_digits(zone.substr(1, 2)) || !is_digits(zone.substr(4, 2)))
      return fail(kNotADate);
    std::from_chars(zone.data() + 1, zone.data() + 3, oh);
    std::from_chars(zone.data() + 4, zone.data() + 6, om);
    if (oh > 23 || om > 59) return fail(kNotADate);
    // The offset is local time minus UTC, so it is subtracted below: 12:00:00+02:00 gives 7200 and
    // ends as 10:00:00 UTC, while -02:00 gives -7200 and ends as 14:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

// Walks the path segment by segment. A leading, doubled or trailing slash yields an empty segment
// and is refused, and "." and ".." fall to the rule against a final full stop. Backslash and colon
// are not segment characters, so Windows drive and separator forms fail too.
bool Relative(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || !std::all_of(segment.begin(), segment.end(), segment_character) ||
        segment.back() == '.' || segment.back() == ' ' || device_name(segment))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Decides by name alone whether a file may belong to a component; an unknown component allows
// nothing. It does not check the shape of the path, so check_package calls Relative first:
// "_internal/../x" would pass the prefix test for backend.
bool Allowed(std::string_view component, std::string_view path) {
  if (component == "portal")
    return path == "desktop-trial.html" || path == "favicon.ico" ||
           folder_pattern(
               path, "assets/",
               {".js", ".css", ".png", ".svg", ".webp", ".woff", ".woff2", ".ico", ".txt"}) ||
           folder_pattern(
               path, "licenses/",
               {".js", ".css", ".png", ".svg", ".webp", ".woff", ".woff2", ".ico", ".txt"});
  if (component == "backend") return path == "DidadEradavu" || path.starts_with("_internal/");
  if (component != "postgres") return false;
  // This folder works by exclusion: its files may be nested and have any extension except those
  // listed. The other postgres folders accept only what matches a pattern.
  if (path.starts_with("share/")) {
    for (std::string_view ext :
         {".exe", ".dll", ".com", ".ps1", ".bat", ".cmd", ".vbs", ".msi", ".scr", ".so"})
      if (ends_ci(path, ext)) return false;
    return true;
  }
  if (folder_pattern(path, "licenses/", {".txt"})) return true;
  if (starts_ci(path, "lib/")) return shared_library_name(path.substr(4));
  if (!starts_ci(path, "bin/")) return false;
  // The seven programs match in any letter case but without an extension, so "bin/psql" passes and
  // "bin/psql.exe" does not. Other files in bin must be shared libraries, such as
  // "bin/libpq.so.5".
  const std::string name = lowered(path.substr(4));
  for (std::string_view program :
       {"postgres", "initdb", "pg_ctl", "psql", "pg_dump", "pg_restore", "pg_controldata"})
    if (name == program) return true;
  return shared_library_name(path.substr(4));
}

// Runs cheap header tests before the walk over the files, which can number 50,000 per component.
// Later steps use what earlier ones proved: the set check dereferences `components` after the
// header test found it present.
Status validate_catalog(const Catalog& c, std::string_view channel, bool installed,
                        std::int64_t now) {
  auto min_desktop = parse_version(c.min_desktop.value_or(""));
  if (!min_desktop) return std::move(min_desktop).take_error();
  // A missing expiry becomes empty text, which parse_date_time refuses, so even an installed
  // catalog must carry a readable date although its age is ignored.
  auto expires = parse_date_time(c.expires.value_or(""));
  if (!expires) return std::move(expires).take_error();
  // A catalog that expires exactly at `now` already counts as expired.
  if ((c.format != 2 && c.format != 3) || c.channel != channel || c.target != kTarget ||
      c.schema != 1 || c.signature != "cms-sha256" || *min_desktop > *parse_version("2.0.0") ||
      (!installed && *expires <= now) || !c.components)
    return fail(kInvalidCatalog);
  if (auto contract = ValidateContract(c, channel); !contract) return contract;
  // Sorting makes the order in the JSON irrelevant, and comparing the whole list refuses missing,
  // extra and repeated names alike.
  std::vector<std::string> names;
  for (const Package& p : *c.components) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  if (names != std::vector<std::string>{"backend", "portal", "postgres"})
    return fail(kIncompleteSet);
  for (const Package& p : *c.components)
    if (auto checked = check_package(p); !checked) return checked;
  return success();
}

// Format 2 passes untouched, so its notes and desktop package are not checked here; the remaining
// rules need the compatibility record.
Status ValidateContract(const Catalog& c, std::string_view channel) {
  if (c.format == 2) return success();
  if (!c.compatibility) return fail(kIncompatible);
  const Compatibility& k = *c.compatibility;
  // Counts postgres packages whose first version number equals the declared major version. Without
  // components both iterators are value-initialized and compare equal, so the count is 0 and the
  // contract fails.
  const auto postgres_of_major =
      std::count_if(c.components ? c.components->begin() : std::vector<Package>::const_iterator{},
                    c.components ? c.components->end() : std::vector<Package>::const_iterator{},
                    [&](const Package& p) {
                      auto v = CoreVersion(p.version);
                      return p.name == "postgres" && v && !v->numbers.empty() &&
                             v->numbers[0] == static_cast<std::uint64_t>(k.postgres_major);
                    });
  if (!VersionInRange(Current(), k.min_desktop, k.max_desktop_exclusive) || k.supervisor != 1 ||
      k.backend_api != 1 || k.sync_protocol != 1 || k.portal_api != k.backend_api ||
      k.database_schema < 1 || k.postgres_major != qx::build::kPostgresMajor ||
      postgres_of_major != 1)
    return fail(kIncompatible);
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such as
  // "é" counts once.
  const auto characters = std::count_if(c.notes.begin(), c.notes.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  });
  if (static_cast<std::size_t>(characters) > kMaxNotes) return fail(kNotesTooLong);
  if (c.application) {
    const DesktopPackage& d = *c.application;
    if (!desktop_version(d.version, channel) || d.bytes < 1 || d.bytes > kMaxDesktopBytes ||
        !is_upper_sha256(d.sha256))
      return fail(kInvalidDesktopPackage);
  }
  return success();
}

// Equal values pass throughout, so the accepted catalog can be offered again. A catalog without a
// compatibility record counts as database schema 1.
Status CheckFloor(const Catalog& old_catalog, const Catalog& next) {
  if (next.format < old_catalog.format || next.database_schema() < old_catalog.database_schema())
    return fail(kSchemaDowngrade);
  for (const Package& old_package : *old_catalog.components) {
    const Package& p = next.component(old_package.name);
    auto old_core = CoreVersion(old_package.version);
    auto new_core = CoreVersion(p.version);
    // The sequence number and the core version must each not fall. With sequence 7 accepted, 8 may
    // bring a new archive, but 7 again must have the same digest. A version that cannot be parsed
    // on either side is refused.
    if (p.sequence < old_package.sequence || !old_core || !new_core || *new_core < *old_core ||
        (p.sequence == old_package.sequence && p.sha256 != old_package.sha256))
      return fail(kComponentDowngrade);
  }
  if (old_catalog.application && !next.application) return fail(kDesktopRemoved);
  // The old version is passed to Newer first, so the test catches a step back. The same version
  // with another digest is refused as well, which keeps a release fixed once accepted.
  if (old_catalog.application && next.application &&
      (Newer(old_catalog.application->version, next.application->version) ||
       (old_catalog.application->version == next.application->version &&
        old_catalog.application->sha256 != next.application->sha256)))
    return fail(kDesktopDowngrade);
  // A schema that moves from 3 to 4 while the backend digest stays the same is refused. The rule
  // applies only when the accepted catalog declared its compatibility.
  if (old_catalog.compatibility && old_catalog.database_schema() != next.database_schema() &&
      old_catalog.component("backend").sha256 == next.component("backend").sha256)
    return fail(kCoordinatedBackend);
  return success();
}

}  // namespace qx::helper
