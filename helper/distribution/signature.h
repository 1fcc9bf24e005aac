// Detached CMS signatures over the catalog: exactly one signer, its certificate found in the
// structure by the signer's own identifier, SHA-256 as the digest algorithm, and the
// signature and message digest checked against that certificate's key. Trust itself rests on
// the certificate's digest, which the caller compares with its pin; no chain is built.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qx::helper {

inline constexpr char kSignerCount[] = "Unexpected number of component signers.";
inline constexpr char kUntrustedSignature[] = "Runtime signature is untrusted.";

// Decides whether a signer certificate (its SHA-256 as 64 upper-case hexadecimal digits) is
// the trusted one.
using SignerTrust = std::function<bool(const std::string& certificate_digest)>;

// Verifies `signature` (DER) over `content`. Without `installed` the certificate must be
// within its validity at `now` (Unix seconds).
Status verify_detached_signature(std::string_view content, std::string_view signature,
                                 const SignerTrust& trusted, bool installed, std::int64_t now);

}  // namespace qx::helper
