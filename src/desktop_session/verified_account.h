// Recording a verified account: turns the school's description of a verified session into
// the saved `Account`, keeps what still applies of an earlier record for the same account,
// stores the session token and saves the index with this account as the last one used.
// The caller holds `storage_lock` of `Session` for the whole call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/desktop_session/account_record.h"

namespace qx {

struct VerifiedSession {
  std::string origin;   // the school origin that verified the session
  nlohmann::json data;  // the `data` object of the school's reply
  std::optional<AccountKey> expected_key;
  std::string token;
};

Result<Account> store_verified_account(const std::filesystem::path& store,
                                       const std::filesystem::path& runtime_root,
                                       const VerifiedSession& verified);

}  // namespace qx
