/*
 * Walks the product folders, picks source files by name and holds each include line against the
 * folder rules. check_folder reads the files of one folder, check_file splits a text into lines,
 * included_header turns a line into a path from the top of the tree and broken_rule judges it.
 * Broken rules gather in one shared IncludeCheck, while a read failure ends the check with an
 * error instead of a partial result. Lines are matched as plain text, so an include inside a block
 * comment or a disabled `#if` counts too.
 */
#include "testing/include_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>

#include "common/safe_files.h"
#include "common/tree_walk.h"

namespace qx::testing {
namespace {

// Used twice: as the folders to walk, and to recognise a header that is written from the top of
// the tree.
constexpr std::array<std::string_view, 5> kProductFolders = {"common", "platform", "config",
                                                             "helper", "src"};
constexpr std::uint64_t kFileLimit = 4 * 1024 * 1024;

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr stops at the end of the text, so a text shorter than the prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_source_name(std::string_view name) {
  for (std::string_view ending : {".h", ".hpp", ".c", ".cc", ".cpp"})
    if (ends_with(name, ending)) return true;
  return false;
}

// `relative` is the file's path from the root, "src/x/y.cpp".
bool is_product_file(const std::string& relative, std::string_view name) {
  if (!is_source_name(name)) return false;
  if (ends_with(name, "_test.cpp") || ends_with(name, "_probe.cpp")) return false;
  // The slashes make `testdata` match as a whole folder name: "src/x/testdata/f.c" is left out,
  // "src/mytestdata/f.c" is not.
  const std::string wrapped = "/" + relative;
  return wrapped.find("/testdata/") == std::string::npos;
}

// The header named by an `#include` line, or none. A quoted name that is not written from the
// top of the tree is taken relative to the including file's folder.
std::optional<std::string> included_header(std::string_view line, const std::string& file) {
  // Blanks may stand before and after the `#`, so this runs at each point where the preprocessor
  // allows them.
  const auto skip_blanks = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (line.empty() || line.front() != '#') return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!starts_with(line, "include")) return std::nullopt;
  line.remove_prefix(std::string_view("include").size());
  skip_blanks();
  // Turns away an include that names a macro, and also `#include_next`, which leaves "_next" at
  // this point.
  if (line.empty() || (line.front() != '"' && line.front() != '<')) return std::nullopt;
  const char close = line.front() == '"' ? '"' : '>';
  const bool quoted = close == '"';
  line.remove_prefix(1);
  const auto end = line.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  std::string header(line.substr(0, end));
  // Applies to angle brackets as well, so `<src/standard/setup.h>` is judged like the quoted form.
  // The added slash keeps "common.h" from passing for something in common/.
  for (std::string_view folder : kProductFolders)
    if (starts_with(header, std::string(folder) + "/")) return header;
  if (starts_with(header, "testing/") || !quoted) return header;
  // In src/private_runtime/links.cpp, "../standard/shell_commands.h" becomes
  // src/standard/shell_commands.h. Without normalising, the path would keep its ".." and slip past
  // the prefix tests of broken_rule.
  return (std::filesystem::path(file).parent_path() / header).lexically_normal().string();
}

// The rule `file` breaks by including `header`, or none.
std::optional<std::string_view> broken_rule(const std::string& file, const std::string& header) {
  // The first rule that matches is returned, so one include adds at most one break.
  if (starts_with(header, "src/standard/") && !starts_with(file, "src/standard/"))
    return "only src/standard/ includes start-up, setup, shell commands and the command layer";
  if (starts_with(header, "testing/")) return "no product file includes a test fixture";
  if (starts_with(file, "common/") && starts_with(header, "platform/"))
    return "common/ includes nothing from platform/";
  return std::nullopt;
}

void check_file(const std::string& file, const std::string& text, IncludeCheck& check) {
  ++check.files;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // For a last line without a newline `end` is npos: substr then takes all that is left, and the
    // next statement empties `rest` to end the loop.
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto header = included_header(line, file);
    if (!header) continue;
    if (const auto rule = broken_rule(file, *header))
      check.breaks.push_back(file + " includes " + *header + ": " + std::string(*rule));
  }
}

std::string unreadable(const std::string& what, int err) {
  return "The include check cannot read " + what + " (" + std::strerror(err) + ").";
}

// Checks every product file below the open product folder `top`, named `name`.
Status check_folder(int top, const std::string& name, IncludeCheck& check) {
  // The walk's callback can answer only with a bool, so the sentence about an unreadable file
  // leaves it through this variable.
  std::optional<std::string> failure;
  const auto fault = files::walk_tree(top, [&](const files::TreeFolder& folder) {
    // For the folder "src" this gives "src/" at its top and "src/x/" in its subfolder x, the form
    // in which the rules are written.
    const std::string prefix = name + "/" + (folder.relative.empty() ? "" : folder.relative + "/");
    for (const auto& entry : folder.entries) {
      const std::string file = prefix + entry.name;
      if (!S_ISREG(entry.st.st_mode) || !is_product_file(file, entry.name)) continue;
      auto opened =
          files::open_for_reading(folder.fd, entry.name, files::Links::kRefuse, kFileLimit);
      if (!files::ok(opened)) {
        failure = unreadable(file, files::error_of(opened).err);
        return false;
      }
      auto text = files::read_to_end(std::get<0>(opened).fd.get(), kFileLimit);
      if (!files::ok(text)) {
        failure = unreadable(file, files::error_of(text).err);
        return false;
      }
      check_file(file, std::get<0>(text), check);
    }
    return true;
  });
  if (fault) {
    const std::string where = fault->relative.empty() ? name : name + "/" + fault->relative;
    return fail(unreadable(where, fault->err));
  }
  if (failure) return fail(*failure);
  return success();
}

}  // namespace

Result<IncludeCheck> check_include_rules(const std::filesystem::path& root) {
  auto top = files::open_root(root, false, false);
  if (!files::ok(top)) return fail(unreadable(root.string(), files::error_of(top).err));
  IncludeCheck check;
  for (std::string_view folder : kProductFolders) {
    const std::string name(folder);
    auto opened = files::open_folder(std::get<0>(top).get(), name, false);
    // Only a folder that does not exist is passed over; one that exists but cannot be opened must
    // not look like an empty one.
    if (!files::ok(opened) && files::error_of(opened).kind == files::Failure::kNotFound) continue;
    if (!files::ok(opened)) return fail(unreadable(name, files::error_of(opened).err));
    if (auto folder_check = check_folder(std::get<0>(opened).get(), name, check); !folder_check)
      return std::move(folder_check).take_error();
  }
  std::sort(check.breaks.begin(), check.breaks.end());
  return check;
}

}  // namespace qx::testing
