/*
 * Decides which origins count as schools and keeps the selected one in the session. Each write
 * passes through select_school_origin, which checks the origin before taking the lock, and each
 * read through current_school_origin, which falls back to the central origin. The overloads taking
 * an Application only fetch its Session and forward.
 */
#include "src/desktop_session/school_origin.h"

#include "common/utf8.h"
#include "config/build_settings.h"
#include "src/application/application.h"

namespace qx {
namespace {

constexpr char kUnrecognisedSchool[] = "Unrecognised school environment.";
constexpr char kInvalidEnvironment[] = "Invalid desktop environment.";
constexpr char kEnterSchoolName[] = "Enter the school name from its Quillmar School address.";
constexpr std::string_view kHttps = "https://";

// 1 to 63 of a-z, 0-9 and '-', without '-' at either end.
std::string origin_of_label(std::string_view label) {
  // Does not check the label: the caller must have passed it through is_dns_label.
  return std::string(kHttps) + std::string(label) + "." + build::kSchoolDomain;
}

Session& session_of(Application& app) {
  return app.states().get<Session>();
}

}  // namespace

bool is_school_origin(std::string_view text) {
  if (text == build::kCentralOrigin) return true;
  const std::string suffix = std::string(".") + build::kSchoolDomain;
  // The text must be longer than prefix and suffix together, which leaves at least one byte for
  // the label and keeps the subtraction below from wrapping.
  if (text.size() <= kHttps.size() + suffix.size() || !text.starts_with(kHttps) ||
      !text.ends_with(suffix))
    return false;
  // What remains must be a single label. "north" passes, while "a.b" or "north/x" fails on the dot
  // or slash, so deeper subdomains are refused.
  return is_dns_label(text.substr(kHttps.size(), text.size() - kHttps.size() - suffix.size()));
}

bool is_dns_label(std::string_view text) {
  // The empty test comes first because front() and back() need at least one character.
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Status select_school_origin(Session& session, std::string_view origin) {
  // A refused origin returns before the lock, leaving the earlier selection in place.
  if (!is_school_origin(origin)) return fail(kUnrecognisedSchool);
  auto guard = session.school_origin.lock();
  if (!guard) return fail(kWorkspaceSelectionInterrupted);
  **guard = std::string(origin);
  return success();
}

Status select_school_origin(Application& app, std::string_view origin) {
  return select_school_origin(session_of(app), origin);
}

Result<std::string> current_school_origin(Session& session) {
  auto guard = session.school_origin.lock();
  if (!guard) return fail(kWorkspaceSelectionInterrupted);
  // Returns a copy, so the caller's string stays valid after the guard is released.
  return (*guard)->value_or(build::kCentralOrigin);
}

Result<std::string> current_school_origin(Application& app) {
  return current_school_origin(session_of(app));
}

Result<Url> school_url(std::string_view origin, std::string_view path) {
  auto url = parse_url(std::string(origin) + std::string(path));
  if (!url) return fail(kInvalidEnvironment);
  return std::move(*url);
}

Result<std::string> select_school(Session& session, const std::optional<std::string>& name) {
  std::string label(trim_unicode_space(name.value_or("")));
  // Lowers ASCII letters only; other letters stay as they are and fail the label test. For
  // example, " North-1 " becomes "north-1".
  for (char& c : label)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string origin;
  // A missing name and one made only of spaces both end up here.
  if (label.empty()) {
    origin = build::kCentralOrigin;
  } else if (is_dns_label(label)) {
    origin = origin_of_label(label);
  } else {
    return fail(kEnterSchoolName);
  }
  // The selection is stored before the API base is returned, so a caller that gets an address
  // knows the session already points to that school.
  if (auto selected = select_school_origin(session, origin); !selected)
    return std::move(selected).take_error();
  return origin + "/api/v1";
}

Result<std::string> select_school(Application& app, const std::optional<std::string>& name) {
  return select_school(session_of(app), name);
}

bool is_school_page(const std::optional<Url>& url, Session& session) {
  if (!url) return false;
  auto current = current_school_origin(session);
  // A selection that cannot be read counts as no match.
  return current.ok() && url->origin() == *current;
}

bool is_school_page(const std::optional<Url>& url, Application& app) {
  return is_school_page(url, session_of(app));
}

}  // namespace qx
