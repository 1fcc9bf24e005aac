#include "helper/distribution/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

namespace qx::helper {
namespace {

constexpr char kUnreadable[] = "The runtime signature could not be decoded";
constexpr char kRejected[] = "The runtime signature did not verify";

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void free_certs(STACK_OF(X509) * certs) {
  sk_X509_pop_free(certs, X509_free);
}
void free_stack(STACK_OF(X509) * certs) {
  sk_X509_free(certs);
}
using CertsPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_certs>>;
using StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_stack>>;

// The library's own description of the newest queued error, as a sentence.
std::string library_text(std::string_view start) {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  std::string text(start);
  if (last != 0) {
    char buffer[256];
    ERR_error_string_n(last, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text + ".";
}

std::string certificate_digest(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), md, &length) != 1) return {};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 0x0F];
  }
  return out;
}

}  // namespace

Status verify_detached_signature(std::string_view content, std::string_view signature,
                                 const SignerTrust& trusted, bool installed, std::int64_t now) {
  ERR_clear_error();
  const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(signature.size())));
  if (!cms || der != reinterpret_cast<const unsigned char*>(signature.data()) + signature.size())
    return fail(library_text(kUnreadable));
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1)
    return fail(std::string(kUnreadable) + ": it is not a detached signed-data structure.");

  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (!signers || sk_CMS_SignerInfo_num(signers) != 1) return fail(kSignerCount);
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);

  // The certificate that the signer's identifier names, never merely the first in the bag.
  CertsPtr certs(CMS_get1_certs(cms.get()));
  X509* cert = nullptr;
  for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i)
    if (CMS_SignerInfo_cert_cmp(signer, sk_X509_value(certs.get(), i)) == 0) {
      cert = sk_X509_value(certs.get(), i);
      break;
    }
  if (!cert) return fail(kUntrustedSignature);
  X509_ALGOR* digest_algorithm = nullptr;
  CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest_algorithm, nullptr);
  const ASN1_OBJECT* digest_oid = nullptr;
  if (digest_algorithm) X509_ALGOR_get0(&digest_oid, nullptr, nullptr, digest_algorithm);
  char oid[64] = {};
  if (digest_oid) OBJ_obj2txt(oid, sizeof oid, digest_oid, 1);
  const std::string digest = certificate_digest(cert);
  if (digest.empty() || !trusted(digest) || std::string_view(oid) != "2.16.840.1.101.3.4.2.1")
    return fail(kUntrustedSignature);
  if (!installed) {
    time_t at = static_cast<time_t>(now);
    if (X509_cmp_time(X509_get0_notBefore(cert), &at) > 0 ||
        X509_cmp_time(X509_get0_notAfter(cert), &at) < 0)
      return fail(kUntrustedSignature);
  }

  // Only the matched certificate is offered to the verifier, and the structure's own bag is
  // not searched, so the signature is checked against exactly that key.
  StackPtr only(sk_X509_new_null());
  if (!only || sk_X509_push(only.get(), cert) != 1) return fail(library_text(kRejected));
  // The memory holding the content is read through a pass-through filter: given a memory BIO
  // itself, this OpenSSL copies it into a second one that it leaks when the structure's digest
  // list cannot be set up.
  BioPtr memory(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  BioPtr data(memory ? BIO_new(BIO_f_null()) : nullptr);
  if (!data) return fail(library_text(kRejected));
  BIO_push(data.get(), memory.release());
  const unsigned int flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY | CMS_NOINTERN;
  if (CMS_verify(cms.get(), only.get(), nullptr, data.get(), nullptr, flags) != 1)
    return fail(library_text(kRejected));
  return success();
}

}  // namespace qx::helper
