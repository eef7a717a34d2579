/*
 * Decodes an OCSP response from DER and reduces it to a certificate status and four times in Unix
 * seconds. The checks run from the outside in: the outer response and its status, the basic
 * response inside it, the exact encoding, the number of entries, the responder ID, the signature,
 * and then the single entry's extensions and hash. Fields are read only after all of these pass,
 * and the first failure ends the parse with its own message. Pointers obtained along the way are
 * borrowed from the decoded basic response, which must outlive them.
 */
#include "metrics/ocsp_response.h"

#include <openssl/objects.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "metrics/cert_labels.h"
#include "probe/peer_key.h"

namespace quellmark::metrics {
namespace {

// Takes the free function as a template argument, so the deleter holds no state and the smart
// pointer needs no function pointer of its own.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Deleter<OCSP_RESPONSE_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP_free>>;

// Re-encoding from the decoded fields gives the input back only when the input was DER
// throughout, with nothing after the response nor after the basic response inside it.
bool isExactDER(OCSP_BASICRESP* basic, std::string_view der) {
  // Encodes the basic response into a new outer one without taking ownership, so the caller's
  // pointer stays valid.
  ResponsePtr rebuilt(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic));
  if (!rebuilt) return false;
  // A null output pointer makes OpenSSL allocate the buffer, which is why it is released with
  // OPENSSL_free below.
  unsigned char* encoded = nullptr;
  const int length = i2d_OCSP_RESPONSE(rebuilt.get(), &encoded);
  if (length < 0) return false;
  const bool same = std::string_view(reinterpret_cast<const char*>(encoded), length) == der;
  OPENSSL_free(encoded);
  return same;
}

bool signatureVerifies(const OCSP_BASICRESP* basic) {
  const STACK_OF(X509)* certs = OCSP_resp_get0_certs(basic);
  // The count is -1 for a null stack and 0 for an empty one. In both cases there is no key here to
  // check with, so true does not by itself mean that a signature was verified.
  if (sk_X509_num(certs) <= 0) return true;
  EVP_PKEY* key = X509_get0_pubkey(sk_X509_value(certs, 0));
  // The peer chose the key: one that costs too much to use is not used.
  if (key == nullptr || probe::CheckKeyCost(key) != probe::CostlyKey::kNone) return false;
  // The result can be negative on an error as well as 0 on a mismatch, so only 1 counts as
  // verified.
  return ASN1_item_verify(ASN1_ITEM_rptr(OCSP_RESPDATA), OCSP_resp_get0_tbs_sigalg(basic),
                          OCSP_resp_get0_signature(basic), OCSP_resp_get0_respdata(basic),
                          key) == 1;
}

// No extension is interpreted here, and a critical one must not be ignored, so its presence alone
// refuses the response.
bool hasCriticalExtension(OCSP_SINGLERESP* single) {
  for (int i = 0; i < OCSP_SINGLERESP_get_ext_count(single); ++i) {
    if (X509_EXTENSION_get_critical(OCSP_SINGLERESP_get_ext(single, i))) return true;
  }
  return false;
}

bool hashIsAccepted(const OCSP_SINGLERESP* single) {
  ASN1_OBJECT* hash = nullptr;
  // Only the hash algorithm is wanted; null skips the other outputs. The cast is there because the
  // OpenSSL getter takes a non-const pointer.
  if (OCSP_id_get0_info(nullptr, &hash, nullptr, nullptr,
                        const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single))) != 1) {
    return false;
  }
  switch (OBJ_obj2nid(hash)) {
    case NID_sha1:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
      return true;
    default:
      return false;
  }
}

// A time the response leaves out reads as the zero time.
Result<std::int64_t> seconds(const ASN1_GENERALIZEDTIME* time) {
  if (time == nullptr) return kZeroTimeUnixSeconds;
  const auto value = unixSeconds(*time);
  if (!value) return Fail("malformed OCSP time");
  return *value;
}

}  // namespace

Result<OCSPResponse> ParseOCSPResponse(std::string_view der) {
  // Decoding advances this pointer, so it works on a local copy. Bytes after the response do not
  // make decoding fail; the exact-DER check catches them.
  const auto* input = reinterpret_cast<const unsigned char*>(der.data());
  ResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &input, static_cast<long>(der.size())));
  if (!response) return Fail("malformed OCSP response");
  if (OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return Fail("OCSP response status is not successful");
  }
  BasicPtr basic(OCSP_response_get1_basic(response.get()));
  if (!basic) return Fail("OCSP response is not a basic response");
  if (!isExactDER(basic.get(), der)) return Fail("OCSP response is not exactly one DER value");
  // Also guarantees that entry 0 exists when it is fetched below.
  if (OCSP_resp_count(basic.get()) != 1) return Fail("OCSP response must hold one response");

  const ASN1_OCTET_STRING* key_hash = nullptr;
  const X509_NAME* name = nullptr;
  if (OCSP_resp_get0_id(basic.get(), &key_hash, &name) != 1 ||
      (key_hash == nullptr && name == nullptr)) {
    return Fail("malformed OCSP responder ID");
  }
  if (!signatureVerifies(basic.get())) return Fail("OCSP response signature does not verify");

  OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), 0);
  if (hasCriticalExtension(single)) return Fail("OCSP response has a critical extension");
  if (!hashIsAccepted(single)) return Fail("OCSP CertID hash is not supported");

  int reason = 0;
  ASN1_GENERALIZEDTIME* revoked_at = nullptr;
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
  const int status =
      OCSP_single_get0_status(single, &reason, &revoked_at, &this_update, &next_update);
  OCSPResponse parsed;
  switch (status) {
    case V_OCSP_CERTSTATUS_GOOD:
      parsed.status = 0;
      break;
    case V_OCSP_CERTSTATUS_UNKNOWN:
      parsed.status = 2;
      break;
    // Revoked is what remains: 0 is good, 1 revoked, 2 unknown.
    default:
      parsed.status = 1;
      break;
  }
  // Makes the revocation time read as the zero time unless the status is revoked.
  if (parsed.status != 1) revoked_at = nullptr;
  // Paired by index with the array of fields below: both must keep the same order and length, and
  // the loop bound must match.
  const ASN1_GENERALIZEDTIME* times[] = {OCSP_resp_get0_produced_at(basic.get()), this_update,
                                         next_update, revoked_at};
  std::int64_t* fields[] = {&parsed.produced_at, &parsed.this_update, &parsed.next_update,
                            &parsed.revoked_at};
  for (int i = 0; i < 4; ++i) {
    const auto value = seconds(times[i]);
    if (!value) return std::unexpected(value.error());
    *fields[i] = *value;
  }
  return parsed;
}

}  // namespace quellmark::metrics
