/*
 * Turns a verified session into a saved Account in stages: read the labels, flags and logo, check
 * the identity, find which claimed workspaces exist here, merge in the earlier record, then write
 * the token and the index. The checks on the reply come before the first write, so a refused reply
 * leaves the store as it was. Token files and index are ordered so that the saved index names a
 * token file already written.
 */
#include "src/desktop_session/verified_account.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/random_id.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/controller/school_request.h"

namespace qx {
namespace {

constexpr char kMustVerify[] = "The server must verify this account.";
constexpr char kInvalidIdentity[] = "Invalid server account identity.";
constexpr char kDifferentAccount[] =
    "The browser approved a different account. Choose the selected account and try again.";
constexpr char kInvalidClaim[] = "Invalid workspace claim.";
constexpr char kCannotInspect[] = "Cannot inspect the protected workspace.";
constexpr std::size_t kLabelLimit = 512;

// A logo is optional, so an unsuitable one becomes empty text instead of an error. The lower bound
// of 22 is the length of the PNG prefix; the JPEG prefix is 23 long. What follows the prefix is
// not examined.
std::string read_logo(const nlohmann::json* value) {
  if (!value || !value->is_string()) return {};
  const auto& logo = value->get_ref<const std::string&>();
  if (logo.size() < 22 || logo.size() > 89'999) return {};
  if (logo.starts_with("data:image/png;base64,") ||
      (logo.size() >= 23 && logo.starts_with("data:image/jpeg;base64,")))
    return logo;
  return {};
}

// A missing member, or one of another type such as the text "yes", counts as false.
bool read_flag(const nlohmann::json& data, const char* name) {
  const auto* value = json_member(data, name);
  return value && value->is_boolean() && value->get<bool>();
}

std::string without_hyphens(const std::string& id) {
  std::string out;
  for (char c : id)
    if (c != '-') out += c;
  return out;
}

// The helper names a workspace's folder in lower case; the claim itself is recorded and compared
// as the school sent it.
std::string lower_case(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Claimed workspaces that are prepared on this computer, as claimed, in claim order, without
// repeats (exact text).
Result<std::vector<std::string>> present_workspaces(const nlohmann::json& claims,
                                                    const std::filesystem::path& runtime_root) {
  // Between one and eight claims are required, and repeats count towards the eight.
  if (!claims.is_array() || claims.empty() || claims.size() > 8) return fail(kInvalidClaim);
  std::vector<std::string> present;
  for (const auto& claim : claims) {
    if (!claim.is_string() || !is_uuid_text(claim.get_ref<const std::string&>()))
      return fail(kInvalidClaim);
    const std::string& id = claim.get_ref<const std::string&>();
    const auto identity =
        runtime_root / "Registered" / lower_case(without_hyphens(id)) / "identity.json";
    if (auto checked = check_store_path(identity); !checked) return std::move(checked).take_error();
    struct stat st {};
    // A missing file or folder only means that this workspace is not prepared here. Other failures
    // stop the whole call, because treating them as absence could wrongly drop a workspace.
    if (::lstat(identity.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return fail(kCannotInspect);
      continue;
    }
    if (std::find(present.begin(), present.end(), id) == present.end()) present.push_back(id);
  }
  return present;
}

}  // namespace

Result<Account> store_verified_account(const std::filesystem::path& store,
                                       const std::filesystem::path& runtime_root,
                                       const VerifiedSession& verified) {
  const nlohmann::json& data = verified.data;
  static const nlohmann::json kNothing;
  const nlohmann::json* described = json_member(data, "desktop_account");
  // A null value takes the place of a missing description, so the label loop below ends in the
  // "must verify" error.
  const nlohmann::json& desc = described && described->is_object() ? *described : kNothing;

  Account next;
  next.logo = read_logo(json_member(desc, "logo"));
  // A fresh token file name is drawn up front; it is dropped later if the earlier file can be
  // kept.
  auto secret = random_id();
  if (!secret) return std::move(secret).take_error();
  next.secret_ref = *secret;

  std::string* labels[] = {&next.environment, &next.school,      &next.account,
                           &next.display,     &next.school_name, &next.role};
  const char* names[] = {"environment", "school", "account", "display", "school_name", "role"};
  for (int i = 0; i < 6; ++i) {
    const auto* value = json_member(desc, names[i]);
    if (!value || !value->is_string() || value->get_ref<const std::string&>().size() > kLabelLimit)
      return fail(kMustVerify);
    *labels[i] = value->get<std::string>();
  }
  next.approved = read_flag(data, "offline_approved");
  next.eligible = read_flag(data, "can_prepare_offline");
  const bool known_environment = next.environment == "demo" || next.environment == "staging" ||
                                 next.environment == "production";
  if (!known_environment || !is_uuid_text(next.school) || !is_uuid_text(next.account))
    return fail(kInvalidIdentity);
  const AccountKey key = account_key(next);
  // The comparison is exact, letter case included.
  if (verified.expected_key && *verified.expected_key != key) return fail(kDifferentAccount);

  const auto* claims = json_member(desc, "workspaces");
  auto present = present_workspaces(claims ? *claims : kNothing, runtime_root);
  if (!present) return std::move(present).take_error();

  auto index = load_account_index(store);
  if (!index) return std::move(index).take_error();
  next.origin = verified.origin;
  // This pointer leads into the loaded index, so it sees the old record only until the entry is
  // overwritten further down.
  const auto earlier_it = index->entries.find(key);
  const Account* earlier = earlier_it == index->entries.end() ? nullptr : &earlier_it->second;
  const std::optional<std::string> first_present =
      present->empty() ? std::nullopt : std::optional<std::string>(present->front());
  if (earlier) {
    const Account& e = *earlier;
    next.synced = e.synced;
    // The resume id survives only if origin and first workspace are unchanged, the account was
    // approved before and still is, and it was not signed out.
    if (e.origin == verified.origin && !e.signed_out && e.approved && next.approved &&
        e.workspace && first_present == e.workspace)
      next.resume_id = e.resume_id;
    // The lease depends on eligibility and the workspace, not on origin or approval. Having no
    // workspace both before and now counts as unchanged.
    if (!e.signed_out && e.eligible && next.eligible &&
        (e.workspace == first_present || (!e.workspace && !first_present)))
      next.lease = e.lease;
    const bool listed =
        e.workspace && std::find(present->begin(), present->end(), *e.workspace) != present->end();
    // An account that has synchronised and whose old workspace is no longer among those present is
    // marked for recovery.
    if (e.synced != 0 && e.workspace && !listed) next.recovery = true;
  }
  // With two or more present, the first is taken and the account is marked as well.
  if (present->size() >= 2) next.recovery = true;
  next.workspace = first_present;

  // Keep the earlier token file when it already holds this very token for this school.
  bool reuse = false;
  if (earlier && earlier->origin == verified.origin) {
    auto saved = read_saved_session(store, *earlier);
    reuse = saved && *saved == verified.token;
  }
  if (reuse) {
    next.secret_ref = earlier->secret_ref;
  } else if (auto written = write_protected_file(store, next.secret_ref, verified.token);
             !written) {
    return std::move(written).take_error();
  }

  // Copied before the assignment below, which overwrites the record that the pointer refers to.
  const std::optional<Account> replaced = earlier ? std::optional<Account>(*earlier) : std::nullopt;
  index->entries[key] = next;
  index->last_account = key;
  // If saving fails, the call returns before the old token file is touched, so the index on disk
  // still has the file it names.
  if (auto saved = save_account_index(store, *index); !saved) return std::move(saved).take_error();
  // The old token file goes only once the index no longer names it.
  if (replaced && replaced->secret_ref != next.secret_ref)
    (void)clear_account_credential(store, *replaced);
  return next;
}

}  // namespace qx
