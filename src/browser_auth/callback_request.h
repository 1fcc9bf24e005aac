// How the loopback listener judges one request from the browser and what it answers: only a
// GET of "/desktop/callback" whose query is exactly the expected state and a well-formed
// code is accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/form_urlencoded.h"

namespace qx {

// The code of an accepted callback; empty for any other request. Only the request line is
// read; headers are not looked at.
std::optional<std::string> judge_callback_request(std::string_view request_bytes,
                                                  std::string_view expected_state);

// The first pair keyed exactly "code".
const FormPair* find_code_pair(const std::vector<FormPair>& pairs);
// True when a byte lies outside A-Z, a-z, 0-9, '-' and '_' (false for the empty text).
bool contains_non_token_byte(std::string_view text);

// The whole HTTP reply: the approval page or the refusal.
std::string callback_reply(bool accepted);

}  // namespace qx
