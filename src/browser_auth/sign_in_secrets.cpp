/*
 * Draws two independent random identifiers for a sign-in, derives the challenge from the first,
 * and builds the redirect and approval addresses. The approval address carries the challenge and
 * state, while the verifier stays out of it and is presented later, at the code exchange.
 */
#include "src/browser_auth/sign_in_secrets.h"

#include <openssl/sha.h>

#include <array>

#include "common/base64.h"
#include "common/form_urlencoded.h"
#include "common/random_id.h"

namespace qx {

Result<SignInSecrets> make_sign_in_secrets() {
  auto verifier = random_id();
  if (!verifier) return std::move(verifier).take_error();
  auto state = random_id();
  if (!state) return std::move(state).take_error();
  SignInSecrets secrets{std::move(*verifier), std::move(*state), {}};
  // Hash the member, not the local: `verifier` has already been moved from.
  secrets.challenge = pkce_challenge(secrets.verifier);
  return secrets;
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url_encode(digest);
}

std::string loopback_redirect_uri(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/desktop/callback";
}

std::string authorize_address(std::string_view api_base, std::string_view challenge,
                              std::string_view state, std::string_view redirect_uri) {
  constexpr std::string_view kApiPath = "/api/v1";
  std::string_view origin = api_base;
  if (origin.ends_with(kApiPath)) origin.remove_suffix(kApiPath.size());
  return std::string(origin) + "/desktop/authorize?challenge=" + form_encode(challenge) +
         "&state=" + form_encode(state) + "&redirect_uri=" + form_encode(redirect_uri) +
         "&intent=login&name=";
}

}  // namespace qx
