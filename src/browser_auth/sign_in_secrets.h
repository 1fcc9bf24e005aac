// The secrets of one browser sign-in (a proof-key verifier with its S256 challenge, and the
// state that the callback must carry back) and the addresses built from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qx {

struct SignInSecrets {
  std::string verifier;   // 43 characters of base64url
  std::string state;      // 43 characters of base64url
  std::string challenge;  // base64url of SHA-256 over the verifier's text
};

// Fails only when the system's secure random source does.
Result<SignInSecrets> make_sign_in_secrets();
// Unpadded base64url of SHA-256 over the verifier's bytes.
std::string pkce_challenge(std::string_view verifier);
// "http://127.0.0.1:<port>/desktop/callback".
std::string loopback_redirect_uri(std::uint16_t port);
// The school's approval page for `api_base` (a school origin followed by "/api/v1") with the
// challenge, state, redirect URI, intent "login" and an empty name, form-encoded.
std::string authorize_address(std::string_view api_base, std::string_view challenge,
                              std::string_view state, std::string_view redirect_uri);

}  // namespace qx
