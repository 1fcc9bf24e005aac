// The saved-account store: the folder `online-session.accounts-v2` in the application data
// folder, holding the index file `index.v2` and one token file per account (named by the
// account's `secret_ref`). Every file is protected (see data_protection.h) with its own name
// bound in, replaced atomically, and reached without following a link anywhere on its path.
//
// The store takes no lock of its own: callers hold `storage_lock` of `Session` from a load to
// the matching save.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/random_id.h"
#include "common/result.h"
#include "src/desktop_session/account_record.h"

namespace qx {

class Application;

inline constexpr std::string_view kAccountStoreFolder = "online-session.accounts-v2";
inline constexpr std::string_view kAccountIndexFile = "index.v2";

// <local data folder>/<application identifier>/online-session.accounts-v2
Result<std::filesystem::path> account_store_dir(Application& app);
Result<std::filesystem::path> account_store_dir_in(
    const std::optional<std::filesystem::path>& local_data, std::string_view identifier);

// Ok when neither the path nor any existing ancestor is a link; missing parts are skipped.
Status check_store_path(const std::filesystem::path& path);

// Absent when the file does not exist; otherwise its unprotected content.
Result<std::optional<std::string>> read_protected_file(const std::filesystem::path& folder,
                                                       std::string_view name);
Status write_protected_file(const std::filesystem::path& folder, std::string_view name,
                            std::string_view bytes);

// A missing index file is the empty index (revision 0).
Result<Index> load_account_index(const std::filesystem::path& folder);
// Raises `revision` in the caller's index first, then writes it.
Status save_account_index(const std::filesystem::path& folder, Index& index);

// The account's session token.
Result<std::string> read_saved_session(const std::filesystem::path& folder, const Account& account);
// Removes the account's token file; a missing one is success.
Status clear_account_credential(const std::filesystem::path& folder, const Account& account);

enum class ProtectDirection { kProtect, kUnprotect };
// The one caller of the data-protection layer; `entropy` is the file's own name.
Result<std::string> apply_dpapi(std::string_view bytes, std::string_view entropy,
                                ProtectDirection direction);

}  // namespace qx
