/*
 * Keeps the account index and the saved session tokens as protected files in one folder of the
 * user's. Reads and writes go through read_protected_file and write_protected_file, which open the
 * folder, check that it is the user's own and pass the file name as entropy to apply_dpapi. The
 * index functions add the JSON form and the revision count; the session functions use an account's
 * `secret_ref` as the file name. Failures are turned into the fixed sentences below, and an absent
 * folder or file is told apart from an error by an empty optional.
 */
#include "src/desktop_session/account_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "common/data_protection.h"
#include "common/own_folder.h"
#include "common/random_id.h"
#include "common/safe_files.h"
#include "common/user_dirs.h"
#include "common/utf8.h"
#include "platform/secret_keyring.h"
#include "src/application/application.h"
#include "src/desktop_session/user_data_files.h"

namespace qx {
namespace {

constexpr char kCannotLocateProfile[] = "Cannot locate your desktop profile.";
constexpr char kLinkedStorage[] = "Linked account storage requires recovery.";
constexpr char kCannotVerify[] = "Cannot verify account storage.";
constexpr char kCannotRead[] = "Cannot read protected account data.";
constexpr char kNotVerified[] = "Windows could not verify the protected account data.";
constexpr char kCannotCreate[] = "Cannot create the account directory.";
constexpr char kCannotCommit[] = "Could not commit the protected account update.";
constexpr char kIndexNeedsRecovery[] = "The account index requires recovery.";
constexpr char kRevisionExhausted[] = "Account revision exhausted.";
constexpr char kInvalidIndex[] = "Invalid account index.";
constexpr char kSignInAgain[] = "Sign in again.";
constexpr char kSignInOnlineAgain[] = "Sign in online again.";
constexpr char kInvalidSession[] = "Invalid saved session.";
constexpr char kCannotClear[] = "Unable to clear the account credential.";

// Store files are small; a logo-heavy index stays far below this.
constexpr std::size_t kStoreFileLimit = 64u << 20;

using files::Failure;

// The store folder must be the user's own, and before anything is written into it, private
// to them (mode 0700, also when it already existed): a folder someone else owns or can write
// into would let them read, remove or plant account files.
bool is_own_folder(int fd, bool make_private) {
  // With `make_private` false no mode is passed on, so a plain read does not ask for the folder's
  // mode to be changed.
  return files::own_folder(fd, make_private ? std::optional<mode_t>(0700) : std::nullopt);
}

// There are three outcomes: an open folder, an empty optional when the folder does not exist and
// `create` is false, or an error. With `create` true a missing folder is an error, so a successful
// result then holds a descriptor.
Result<std::optional<UniqueFd>> open_store(const std::filesystem::path& folder, bool create) {
  auto opened = open_user_data_folder(folder, create);
  if (files::ok(opened)) return std::optional<UniqueFd>(std::move(std::get<0>(opened)));
  switch (files::error_of(opened).kind) {
    case Failure::kLinked:
      return fail(kLinkedStorage);
    case Failure::kNotFound:
      if (!create) return std::optional<UniqueFd>();
      return fail(kCannotCreate);
    case Failure::kIo:
    case Failure::kNotRegular:
    case Failure::kTooLarge:
      break;
  }
  return fail(create ? kCannotCreate : kCannotVerify);
}

// The store folder for its files: open_store, and the folder is the user's own (made private
// when `create`).
Result<std::optional<UniqueFd>> open_own_store(const std::filesystem::path& folder, bool create) {
  // An error and an absent folder go back unchanged; only an open folder has an owner to check.
  auto store = open_store(folder, create);
  if (!store || !*store) return store;
  if (!is_own_folder((*store)->get(), create)) return fail(create ? kCannotCreate : kCannotVerify);
  return store;
}

}  // namespace

Result<std::filesystem::path> account_store_dir_in(
    const std::optional<std::filesystem::path>& local_data, std::string_view identifier) {
  // The base must be absolute, or the store would depend on the working directory. The identifier
  // must be a single plain name, because joining an absolute path with `/` would discard the base.
  if (!local_data || !local_data->is_absolute() || !files::is_plain_name(identifier))
    return fail(kCannotLocateProfile);
  return *local_data / std::string(identifier) / std::string(kAccountStoreFolder);
}

Result<std::filesystem::path> account_store_dir(Application& app) {
  return account_store_dir_in(local_app_data(), app.context().identifier);
}

// An absent folder passes, as there is nothing in it to be a link. Ownership is not checked here;
// callers that go on to use the folder call open_own_store for that.
Status check_store_path(const std::filesystem::path& path) {
  auto folder = open_store(path.parent_path(), false);
  if (!folder) return std::move(folder).take_error();
  if (*folder && files::is_link((*folder)->get(), path.filename().string()))
    return fail(kLinkedStorage);
  return success();
}

Result<std::string> apply_dpapi(std::string_view bytes, std::string_view entropy,
                                ProtectDirection direction) {
  // Both directions must be given the same entropy for the same data; the callers here pass the
  // file's name. Whatever the cause, a failure becomes one message, so callers cannot tell a
  // missing key from damaged data.
  auto& keys = platform::user_keyring();
  auto out = direction == ProtectDirection::kProtect ? protect_data(keys, bytes, entropy)
                                                     : unprotect_data(keys, bytes, entropy);
  if (!out) return fail(kNotVerified);
  return std::move(*out);
}

// An empty optional means that the folder or the file does not exist. A file that exists but
// cannot be read or unprotected is an error, so callers do not mistake it for a first start.
Result<std::optional<std::string>> read_protected_file(const std::filesystem::path& folder,
                                                       std::string_view name) {
  auto store = open_own_store(folder, false);
  if (!store) return std::move(store).take_error();
  if (!*store) return std::optional<std::string>();
  auto blob = files::read_file((*store)->get(), name, kStoreFileLimit);
  if (!files::ok(blob)) {
    switch (files::error_of(blob).kind) {
      case Failure::kNotFound:
        return std::optional<std::string>();
      case Failure::kLinked:
        return fail(kLinkedStorage);
      case Failure::kIo:
      case Failure::kNotRegular:
      case Failure::kTooLarge:
        return fail(kCannotRead);
    }
  }
  auto plain = apply_dpapi(std::get<0>(blob), name, ProtectDirection::kUnprotect);
  if (!plain) return std::move(plain).take_error();
  return std::optional<std::string>(std::move(*plain));
}

Status write_protected_file(const std::filesystem::path& folder, std::string_view name,
                            std::string_view bytes) {
  // Comes before open_own_store so that a linked path is refused before the folder is created or
  // its mode changed.
  if (auto checked = check_store_path(folder / std::string(name)); !checked) return checked;
  auto store = open_own_store(folder, true);
  if (!store) return std::move(store).take_error();
  // The double dereference relies on `create` being true above, since open_store then reports a
  // missing folder as an error and not as an empty optional.
  const int dir = (*store)->get();
  // Protected before anything is created in the folder: without a key nothing is written.
  auto blob = apply_dpapi(bytes, name, ProtectDirection::kProtect);
  if (!blob) return std::move(blob).take_error();
  // Repeats the link check on the descriptor that the write itself uses; the earlier check opened
  // the folder separately.
  if (files::is_link(dir, name)) return fail(kLinkedStorage);
  if (!files::ok(files::write_atomically(dir, name, *blob))) return fail(kCannotCommit);
  return success();
}

Result<Index> load_account_index(const std::filesystem::path& folder) {
  auto plain = read_protected_file(folder, kAccountIndexFile);
  if (!plain) return std::move(plain).take_error();
  // No file yet gives a fresh index with revision 0. Text that was unprotected but cannot be
  // parsed is an error instead, so that a damaged index is not taken for an empty one and
  // overwritten.
  if (!*plain) return Index{};
  auto index = deserialize_account_index(**plain);
  if (!index) return fail(kIndexNeedsRecovery);
  return index;
}

// Raises the revision in the caller's object and writes the index with the new number, so 0
// becomes 1 on the first save. The raised number stays in `index` even when a later step fails.
Status save_account_index(const std::filesystem::path& folder, Index& index) {
  // Adding one to 18446744073709551615 would wrap to 0, the value that stands for an index never
  // written.
  if (index.revision == std::numeric_limits<std::uint64_t>::max()) return fail(kRevisionExhausted);
  ++index.revision;
  auto text = serialize_account_index(index);
  if (!text) return fail(kInvalidIndex);
  return write_protected_file(folder, kAccountIndexFile, *text);
}

Result<std::string> read_saved_session(const std::filesystem::path& folder,
                                       const Account& account) {
  // Tested before any file is touched, so a signed-out account gets this answer even if its token
  // file still exists.
  if (account.signed_out) return fail(kSignInAgain);
  // A name that is not a random identifier can never be a token file of ours.
  if (!is_random_id(account.secret_ref)) return fail(kSignInOnlineAgain);
  auto plain = read_protected_file(folder, account.secret_ref);
  if (!plain) return std::move(plain).take_error();
  // A token file that is gone needs a new online sign-in, the same answer as for an unusable name;
  // a file that cannot be read keeps its storage error.
  if (!*plain) return fail(kSignInOnlineAgain);
  if (!is_utf8(**plain)) return fail(kInvalidSession);
  return std::move(**plain);
}

// Removes only the token file; the account record is const, and updating the index is left to the
// caller. With no usable name or no store folder there is nothing to remove, which counts as
// success.
Status clear_account_credential(const std::filesystem::path& folder, const Account& account) {
  // Only a random identifier names a token file; anything else (say "index.v2") is never
  // deleted in its name.
  if (!is_random_id(account.secret_ref)) return success();
  if (auto checked = check_store_path(folder / account.secret_ref); !checked) return checked;
  auto store = open_own_store(folder, false);
  if (!store) return std::move(store).take_error();
  if (!*store) return success();
  if (!files::ok(files::remove_file((*store)->get(), account.secret_ref)))
    return fail(kCannotClear);
  return success();
}

}  // namespace qx
