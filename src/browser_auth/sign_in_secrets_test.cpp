/*
 * Checks the challenge against a known pair, the freshness of generated secrets, and the exact
 * text of the addresses built from them.
 */
#include "src/browser_auth/sign_in_secrets.h"

#include <gtest/gtest.h>

#include "common/random_id.h"

namespace qx {
namespace {

TEST(SignInSecrets, ChallengeIsS256OfTheVerifier) {
  // The published example pair of the proof-key method.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = make_sign_in_secrets();
  auto b = make_sign_in_secrets();
  ASSERT_TRUE(a && b);
  // Pointers avoid copying the two results. Each set must be well formed, agree with its own
  // challenge and not reuse one identifier for both roles.
  for (const auto* s : {&*a, &*b}) {
    EXPECT_TRUE(is_random_id(s->verifier));
    EXPECT_TRUE(is_random_id(s->state));
    EXPECT_EQ(s->challenge, pkce_challenge(s->verifier));
    EXPECT_NE(s->verifier, s->state);
  }
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_NE(a->state, b->state);
}

TEST(SignInSecrets, AuthorizeAddressCarriesTheQueryInOrder) {
  const std::string redirect = loopback_redirect_uri(49152);
  EXPECT_EQ(redirect, "http://127.0.0.1:49152/desktop/callback");
  // '-' and '_' pass through form encoding untouched, so base64url values stay readable, whereas
  // ':' and '/' in the redirect become %3A and %2F.
  EXPECT_EQ(authorize_address("https://oak.school.example/api/v1", "C-_c", "S-_s", redirect),
            "https://oak.school.example/desktop/authorize?challenge=C-_c&state=S-_s"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2Fdesktop%2Fcallback"
            "&intent=login&name=");
  EXPECT_EQ(authorize_address("http://localhost:8000/api/v1", "c", "s", "r"),
            "http://localhost:8000/desktop/authorize?challenge=c&state=s&redirect_uri=r"
            "&intent=login&name=");
}

}  // namespace
}  // namespace qx
