/*
 * Reads and writes the texts two programs exchange: argument lists, a request line, and JSON lines
 * of output. Writing goes from a HelperLine through to_json to write_line; reading goes through
 * parse_strict_json to line_from, which tells the kinds apart by their exact keys in order. The
 * key lists therefore stand in both directions and must change together. The JSON readers return
 * an error with a fixed message when the shape is wrong, and pass the parser's own error on when
 * it refuses the text.
 */
#include "common/helper_protocol.h"

#include "common/random_id.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "common/strict_json.h"
#include "common/utf8.h"

namespace qx::protocol {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 9> kNotificationKinds = {
    "update", "download", "prepared", "attention", "pending",
    "expiry", "approval", "backup",   "recovery"};

constexpr char kMissingRequest[] = "Missing registered workspace.";
constexpr char kInvalidUnlock[] = "Invalid unlock input.";
constexpr char kInvalidWorkspace[] = "Invalid registered workspace.";
constexpr char kRequestWhat[] = "The workspace request";
constexpr char kRequestNotTextObject[] =
    "The workspace request must be a JSON object of text values.";
constexpr char kLineWhat[] = "The helper line";
constexpr char kUnknownLine[] = "The helper line is not one the desktop understands.";

// Takes off at most one LF and then one CR, in that order, so "x\r\n" becomes "x"; with the order
// reversed the CR would stay behind.
std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The object keeps the order of the text, so the same keys in another order do not match. The size
// test comes first because the loop advances the expected keys without an end check.
bool keys_are(const Json& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  auto key = keys.begin();
  for (const auto& item : object.items())
    if (item.key() != *key++) return false;
  return true;
}

// The parser stores non-negative integers as unsigned and negative ones as signed, so both are
// handled. 9223372036854775807 passes, one more is refused, and so is 1.0, which is a
// floating-point value.
std::optional<std::int64_t> as_int64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> as_texts(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json texts(const std::vector<std::string>& values) {
  // Starting from an array makes an empty list "[]"; a default value would be written as null.
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

// Absent becomes null rather than a missing key, since the readers expect the full set of keys.
template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Picks the kind by the key list, then checks the values. The key test must come first: reading a
// missing key from a constant object is undefined. Once the keys match, a bad value ends in the
// one error; the other kinds are not tried.
Result<HelperLine> line_from(const Json& o) {
  const Error unknown = fail(kUnknownLine);
  if (!o.is_object()) return unknown;
  if (keys_are(o, {"stage", "component", "bytes", "total", "speed", "remaining", "eta"})) {
    auto bytes = as_int64(o["bytes"]), total = as_int64(o["total"]);
    auto remaining = as_int64(o["remaining"]);
    if (!o["stage"].is_string() || !o["component"].is_string() || !bytes || !total ||
        !o["speed"].is_number() || !remaining)
      return unknown;
    ProgressLine p{o["stage"], o["component"], *bytes, *total, o["speed"].get<double>(),
                   *remaining, std::nullopt};
    if (!o["eta"].is_null()) {
      p.eta = as_int64(o["eta"]);
      if (!p.eta) return unknown;
    }
    return HelperLine(p);
  }
  if (keys_are(o, {"stage", "component", "completedSteps", "totalSteps"})) {
    // The range 0 to 3 makes the narrowing to int exact; the total is fixed, so it is checked but
    // not kept.
    auto done = as_int64(o["completedSteps"]), total = as_int64(o["totalSteps"]);
    if (o["stage"] != kDatabaseStage || !o["component"].is_string() || !done || !total ||
        *total != 3 || *done < 0 || *done > 3)
      return unknown;
    return HelperLine(DatabaseStepLine{o["component"], static_cast<int>(*done)});
  }
  if (keys_are(o, {"stage", "completedSteps", "totalSteps"})) {
    auto done = as_int64(o["completedSteps"]), total = as_int64(o["totalSteps"]);
    if (o["stage"] != kMigrationStage || !done || !total || *done < 0 || *done > *total)
      return unknown;
    return HelperLine(MigrationStepLine{*done, *total});
  }
  if (keys_are(o, {"notice"})) {
    // The type test guards the conversion, which throws for a value that is not text.
    if (!o["notice"].is_string() || !is_notification_kind(o["notice"].get<std::string>()))
      return unknown;
    return HelperLine(NoticeLine{o["notice"]});
  }
  if (keys_are(o, {"lease", "synced"})) {
    auto lease = as_int64(o["lease"]), synced = as_int64(o["synced"]);
    if (!lease || !synced) return unknown;
    return HelperLine(ReceiptLine{*lease, *synced});
  }
  if (keys_are(o, {"stage", "url", "postgresPort", "backendPid"})) {
    auto port = as_int64(o["postgresPort"]), pid = as_int64(o["backendPid"]);
    if (o["stage"] != kReadyStage || !o["url"].is_string() || !port || !pid) return unknown;
    return HelperLine(ReadyLine{o["url"], *port, *pid});
  }
  if (keys_are(o, {"personalRemoved"})) {
    // Compares JSON values, so 1 or the text "true" is refused as well as false.
    if (o["personalRemoved"] != true) return unknown;
    return HelperLine(RemovalLine{});
  }
  if (keys_are(o, {"stage", "detail"})) {
    if (o["stage"] != kErrorStage || !o["detail"].is_string()) return unknown;
    return HelperLine(ErrorLine{o["detail"]});
  }
  // The stage is free text here; the second key is what tells this kind from the error line.
  if (keys_are(o, {"stage", "notify"})) {
    if (!o["stage"].is_string() || !o["notify"].is_boolean()) return unknown;
    return HelperLine(UpdateResultLine{o["stage"], o["notify"].get<bool>()});
  }
  if (keys_are(o, {"restart"})) {
    if (o["restart"] != true) return unknown;
    return HelperLine(RestartLine{});
  }
  return unknown;
}

}  // namespace

// Goes by the number of arguments and, for the short forms, the first word. Five arguments are the
// full form whatever they say, even when the first is "notify"; "notify" alone is invalid. The
// values themselves are not checked here.
Form classify(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "notify") return Form::kNotify;
  if (args.size() == 3 && args[0] == "desktop-settings") return Form::kDesktopSettings;
  if (args.size() == 1 && args[0] == "legacy-tools") return Form::kLegacyTools;
  if (args.size() == 1 && args[0] == "legacy-review") return Form::kLegacyReview;
  if (args.size() == 5) return Form::kFull;
  return Form::kInvalid;
}

std::vector<std::string> full_form_arguments(const FullForm& form) {
  return {form.root, form.channel, form.pin, form.source, form.mode};
}

bool is_channel(std::string_view text) {
  return text == "development" || text == "beta" || text == "stable";
}

bool is_workspace_mode(std::string_view text) {
  return text == "trial" || text == "prepare" || text == "registered" || text == "clean" ||
         text == "restore";
}

bool is_notification_kind(std::string_view text) {
  for (auto kind : kNotificationKinds)
    if (kind == text) return true;
  return false;
}

Result<RegisteredRequest> read_registered_request(std::optional<std::string_view> line) {
  if (!line) return fail(kMissingRequest);
  std::string_view text = *line;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // The limit counts characters, not bytes: 4096 two-byte characters pass here.
  if (text.empty() || utf8_length(text) > kMaxRequestCharacters) return fail(kMissingRequest);

  // Four bytes per character at most; the character count above is the real limit.
  auto parsed = parse_strict_json(text, kMaxRequestCharacters * 4, kRequestWhat);
  if (!parsed) return std::move(parsed).take_error();
  Json& object = *parsed;
  if (!object.is_object()) return fail(kRequestNotTextObject);
  for (const auto& item : object.items())
    if (!item.value().is_string()) return fail(kRequestNotTextObject);

  RegisteredRequest request;
  if (object.contains("unlock_input")) {
    // The unlock input is copied, then erased before dump, so the passed-on text does not carry
    // it. That text is written anew, compact and with the other keys in order; without this key,
    // the received text goes on unchanged apart from a dropped CR.
    std::string unlock = object["unlock_input"].get<std::string>();
    object.erase("unlock_input");
    request.passed_on = object.dump();
    const std::size_t length = utf8_length(unlock);
    // A key with empty text is an error, not the same as no key; 3000 characters still pass.
    if (length < 1 || length > kMaxUnlockCharacters) return fail(kInvalidUnlock);
    request.unlock_input = std::move(unlock);
  } else {
    request.passed_on = std::string(text);
  }
  // The test comes before the lookup because [] on a non-constant object would add the missing key
  // as null.
  if (!object.contains("workspace")) return fail(kInvalidWorkspace);
  request.workspace = object["workspace"].get<std::string>();
  if (!is_uuid_text(request.workspace)) return fail(kInvalidWorkspace);
  return request;
}

// JSON escapes line breaks inside text, so the added line feed is the only one. Unlike in
// write_value_line, dump here throws on text that is not UTF-8.
std::string write_registered_request(const nlohmann::ordered_json& request) {
  return request.dump() + "\n";
}

// With 30 of 100 bytes done at speed 20, remaining is 70 and 70 / 20 = 3.5 is rounded up to 4. A
// speed of 0 or below skips the division and leaves eta absent.
ProgressLine make_progress(std::string stage, std::string component, std::int64_t bytes,
                           std::int64_t total, double speed) {
  ProgressLine p{std::move(stage), std::move(component), bytes, total, speed,
                 total - bytes,    std::nullopt};
  if (speed > 0)
    p.eta = static_cast<std::int64_t>(std::ceil(static_cast<double>(p.remaining) / speed));
  return p;
}

nlohmann::ordered_json to_json(const HelperLine& line) {
  // std::visit needs an overload for each alternative, so a new kind of line fails to compile
  // until it has one here. The key order below is the one line_from compares.
  struct Visitor {
    Json operator()(const ProgressLine& p) const {
      return {{"stage", p.stage},
              {"component", p.component},
              {"bytes", p.bytes},
              {"total", p.total},
              {"speed", p.speed},
              {"remaining", p.remaining},
              {"eta", optional_value(p.eta)}};
    }
    Json operator()(const DatabaseStepLine& d) const {
      return {{"stage", kDatabaseStage},
              {"component", d.component},
              {"completedSteps", d.completed_steps},
              {"totalSteps", 3}};
    }
    Json operator()(const MigrationStepLine& m) const {
      return {{"stage", kMigrationStage},
              {"completedSteps", m.completed_steps},
              {"totalSteps", m.total_steps}};
    }
    Json operator()(const NoticeLine& n) const { return {{"notice", n.notice}}; }
    Json operator()(const ReceiptLine& r) const {
      return {{"lease", r.lease}, {"synced", r.synced}};
    }
    Json operator()(const ReadyLine& r) const {
      return {{"stage", kReadyStage},
              {"url", r.url},
              {"postgresPort", r.postgres_port},
              {"backendPid", r.backend_pid}};
    }
    Json operator()(const RemovalLine&) const { return {{"personalRemoved", true}}; }
    Json operator()(const ErrorLine& e) const {
      return {{"stage", kErrorStage}, {"detail", e.detail}};
    }
    Json operator()(const UpdateResultLine& u) const {
      return {{"stage", u.stage}, {"notify", u.notify}};
    }
    Json operator()(const RestartLine&) const { return {{"restart", true}}; }
  };
  return std::visit(Visitor{}, line);
}

std::string write_value_line(const nlohmann::ordered_json& value) {
  // Text that is not UTF-8 is written with replacement characters rather than refused.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace) + kLineEnd;
}

std::string write_line(const HelperLine& line) {
  return write_value_line(to_json(line));
}

Result<HelperLine> read_line(std::string_view line) {
  // The line end is taken off first, so the size limit applies to the JSON text alone.
  auto parsed = parse_strict_json(without_line_end(line), kMaxLineBytes, kLineWhat);
  if (!parsed) return std::move(parsed).take_error();
  return line_from(*parsed);
}

nlohmann::ordered_json to_json(const ReviewObject& r) {
  // A key listed twice ends up once, with the later value; an empty list gives "{}".
  Json config = Json::object();
  for (const auto& [key, value] : r.config) config[key] = value;
  return {{"present", r.present},
          {"versions", texts(r.versions)},
          {"applications", texts(r.applications)},
          {"roots", texts(r.roots)},
          {"config", config},
          {"services", texts(r.services)},
          {"matched", texts(r.matched)},
          {"archives", optional_value(r.archives)},
          {"media", optional_value(r.media)},
          {"attachments", optional_value(r.attachments)},
          {"issues", texts(r.issues)}};
}

// Takes the JSON apart in the shape to_json writes, with the same strict key order. The lists and
// required types are checked together before the first value is stored; the config values and
// optional fields follow one by one.
Result<ReviewObject> read_review(std::string_view output) {
  auto parsed = parse_strict_json(without_line_end(output), kMaxReviewBytes, "The review");
  if (!parsed) return std::move(parsed).take_error();
  const Json& o = *parsed;
  const Error invalid = fail("The review is not one the desktop understands.");
  if (!o.is_object() ||
      !keys_are(o, {"present", "versions", "applications", "roots", "config", "services", "matched",
                    "archives", "media", "attachments", "issues"}))
    return invalid;
  ReviewObject r;
  auto versions = as_texts(o["versions"]), applications = as_texts(o["applications"]);
  auto roots = as_texts(o["roots"]), services = as_texts(o["services"]);
  auto matched = as_texts(o["matched"]), issues = as_texts(o["issues"]);
  if (!o["present"].is_boolean() || !versions || !applications || !roots || !services || !matched ||
      !issues || !o["config"].is_object())
    return invalid;
  r.present = o["present"].get<bool>();
  r.versions = *versions, r.applications = *applications, r.roots = *roots;
  r.services = *services, r.matched = *matched, r.issues = *issues;
  for (const auto& item : o["config"].items()) {
    if (!item.value().is_string()) return invalid;
    r.config.emplace_back(item.key(), item.value().get<std::string>());
  }
  if (!o["archives"].is_null()) {
    r.archives = as_int64(o["archives"]);
    if (!r.archives) return invalid;
  }
  // The pointers lead into r, so one loop fills both fields. null leaves a field absent, which is
  // different from false.
  for (auto [key, target] :
       {std::pair{"media", &r.media}, std::pair{"attachments", &r.attachments}}) {
    if (o[key].is_null()) continue;
    if (!o[key].is_boolean()) return invalid;
    *target = o[key].get<bool>();
  }
  return r;
}

// The answer is a bare true or false. A failed read is an error, so callers must look at the
// Result before its value: false is a valid answer.
Result<bool> read_tools_result(std::string_view output) {
  auto parsed = parse_strict_json(without_line_end(output), kMaxLineBytes, "The tools result");
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->is_boolean()) return fail("The tools result is not one the desktop understands.");
  return parsed->get<bool>();
}

}  // namespace qx::protocol
