/*
 * Turns a helper's output into lines, JSON values, facts and page scripts. `OutputLines` holds the
 * only state: the bytes read but not yet handed out, and whether the output has ended. Its lines
 * are text for `parse_helper_line`, whose result `line_facts` and `progress_script` take apart
 * independently of each other. Both read fields leniently: a missing key or a value of the wrong
 * kind becomes an empty fact or a default, not an error.
 */
#include "src/private_runtime/relay_lines.h"

#include <unistd.h>

#include <cerrno>

#include "common/json_text.h"

namespace qx {
namespace {

using Json = nlohmann::json;

constexpr int kMaxNesting = 64;

// Takes integers only, so 2.0 is refused like 1.5. An unsigned value above INT64_MAX is refused
// too, as the cast would turn it negative.
std::optional<std::int64_t> non_negative(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
  return std::nullopt;
}

// A line that is not an object, such as `42`, has no members, so callers need no check of their
// own.
const Json* member(const Json& line, const char* key) {
  if (!line.is_object()) return nullptr;
  const auto it = line.find(key);
  return it == line.end() ? nullptr : &*it;
}

// Counts open brackets outside strings before the parser sees the text: 64 levels pass, the 65th
// is refused. Escapes are followed so that `\"` does not end a string early. Unbalanced text is
// left for the parser to reject.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool lower_hex(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// `replace` swaps invalid UTF-8 for the replacement character; the default handler would throw.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> OutputLines::next() {
  for (;;) {
    // Buffered lines go out before the next read, since one read can bring several. A line feed at
    // index kMaxRelayLineBytes still ends a line of exactly the limit. An oversized line stays in
    // `pending_`, so later calls return nothing as well.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      if (end > kMaxRelayLineBytes) return std::nullopt;
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (pending_.size() > kMaxRelayLineBytes) return std::nullopt;
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      std::string line = std::move(pending_);
      pending_.clear();
      return line;
    }
    char buffer[kRelayReadBytes];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) {
      ended_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<nlohmann::json> parse_helper_line(std::string_view line) {
  if (nests_too_deep(line)) return std::nullopt;
  return parse_json_text(line);
}

LineFacts line_facts(const nlohmann::json& line) {
  LineFacts facts;
  if (const Json* removed = member(line, "personalRemoved"))
    facts.removal = removed->is_boolean() && removed->get<bool>();
  if (const Json* stage = member(line, "stage"); stage && stage->is_string())
    facts.stage = stage->get<std::string>();
  const Json* lease = member(line, "lease");
  const Json* synced = member(line, "synced");
  // The two count only as a pair: a line with just one of them sets neither.
  if (lease && synced) {
    facts.lease = non_negative(*lease);
    facts.synced = non_negative(*synced);
  }
  if (const Json* notice = member(line, "notice"); notice && notice->is_string())
    facts.notice = notice->get<std::string>();
  if (const Json* url = member(line, "url"); url && url->is_string()) {
    const std::string text = url->get<std::string>();
    facts.candidate = parse_url(text);
    facts.ready_form = facts.candidate && is_ready_address(*facts.candidate, text);
  }
  return facts;
}

bool is_ready_address(const Url& address, std::string_view text) {
  if (address.scheme != "http" || !address.port || *address.port == 0) return false;
  const std::string_view host = address.host;
  // 45 is 3 for "qx-", 32 digits and 10 for ".localhost"; the path's 74 below is 10 for
  // "/_desktop/" and 64 digits.
  if (host.size() != 45 || !host.starts_with("qx-") || !host.ends_with(".localhost") ||
      !lower_hex(host.substr(3, 32)))
    return false;
  const std::string_view path = address.path;
  if (path.size() != 74 || !path.starts_with("/_desktop/") || !lower_hex(path.substr(10)))
    return false;
  // The parser folds the scheme and host to lower case; the helper writes them that way.
  const std::string written =
      "http://" + address.host + ":" + std::to_string(*address.port) + address.path;
  // A prefix test, so a query or fragment may follow. Upper case in the scheme or host, or a port
  // with leading zeros, does not match the rebuilt address.
  return text.starts_with(written);
}

nlohmann::json workspace_progress(const nlohmann::json& line) {
  Json detail = Json::object();
  const Json* stage = member(line, "stage");
  detail["stage"] = stage && stage->is_string() ? stage->get<std::string>() : "Preparing workspace";
  const Json* component = member(line, "component");
  detail["component"] = component && component->is_string() ? component->get<std::string>() : "";
  const Json* speed = member(line, "speed");
  detail["speed"] = speed && speed->is_number() ? Json(speed->get<double>()) : Json(nullptr);
  const Json* eta = member(line, "eta");
  const auto eta_value = eta ? non_negative(*eta) : std::nullopt;
  detail["eta"] = eta_value ? Json(*eta_value) : Json(nullptr);
  const Json* total_steps = member(line, "totalSteps");
  detail["unit"] = total_steps && total_steps->is_number() ? "steps" : "bytes";
  // Falls through to the second key when the first is missing or not a non-negative integer. The
  // unit above asks only for a number: `totalSteps` 3.5 with `total` 9 gives "steps" and a total
  // of 9.
  const auto first_of = [&](const char* preferred, const char* other) -> std::int64_t {
    for (const char* key : {preferred, other})
      if (const Json* v = member(line, key))
        if (auto n = non_negative(*v)) return *n;
    return 0;
  };
  detail["done"] = first_of("completedSteps", "bytes");
  detail["total"] = first_of("totalSteps", "total");
  return detail;
}

std::string progress_script(const nlohmann::json& line) {
  return "window.dispatchEvent(new CustomEvent('personal-workspace-progress',{detail:" +
         compact(workspace_progress(line)) + "}));";
}

// The message is dumped as a JSON string, so quotes, backslashes and line feeds in it are escaped
// and it stays one literal in the script.
std::string workspace_error_script(const std::string& message) {
  return "window.dispatchEvent(new CustomEvent('personal-workspace-error',{detail:" +
         compact(Json(message)) + "}));";
}

}  // namespace qx
