// Certificates and OCSP responses made for tests through OpenSSL's API, so a test states
// exactly the fields it looks at.
#ifndef QUELLMARK_PROBE_TEST_CERTIFICATES_H_
#define QUELLMARK_PROBE_TEST_CERTIFICATES_H_

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "probe/probe_result.h"

namespace quellmark::probe::testing {

using Key = std::shared_ptr<EVP_PKEY>;

// Copies share one key, which is freed with the last of them.
inline Key NewKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// `nid` is OpenSSL's number for the attribute, such as NID_commonName. With MBSTRING_UTF8, OpenSSL
// reads the value as UTF-8 and chooses the string type itself; with an ASN.1 type the bytes are
// stored as given.
struct NameEntry {
  int nid;
  std::string value;
  int type = MBSTRING_UTF8;  // or an ASN.1 string type such as V_ASN1_T61STRING
};

// `issuer` is only a name: the signature is made with the certificate's own key, whatever name
// stands there.
struct CertFields {
  std::string serial = "1";  // decimal, may be negative
  std::vector<NameEntry> issuer;
  std::vector<NameEntry> subject;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_bytes;  // 4 or 16 raw bytes each
  std::vector<std::string> emails;
  std::string not_before = "20240101000000Z";  // GeneralizedTime
  std::string not_after = "20250101000000Z";
  Key key;  // signs, and is the subject's key; a fresh one when null
};

inline void addNameEntries(X509_NAME* name, const std::vector<NameEntry>& entries) {
  for (const NameEntry& entry : entries) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry.value.data());
    // The -1 appends and the 0 starts a new name component, so the name keeps the order of the
    // entries.
    X509_NAME_add_entry_by_NID(name, entry.nid, entry.type, bytes,
                               static_cast<int>(entry.value.size()), -1, 0);
  }
}

// An IP address is stored as raw octets, DNS names and mail addresses as IA5 text. The set0 call
// hands `text` over to the name, so it is not freed here; the caller owns the result.
inline GENERAL_NAME* newGeneralName(int type, const std::string& value) {
  ASN1_STRING* text =
      ASN1_STRING_type_new(type == GEN_IPADD ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
  ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()));
  GENERAL_NAME* name = GENERAL_NAME_new();
  GENERAL_NAME_set0_value(name, type, text);
  return name;
}

inline probe::Certificate NewCertificate(const CertFields& fields) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  // BN_dec2bn allocates the number when given a null pointer and accepts a leading minus, so
  // serials may be negative or longer than any integer type. The certificate keeps a copy, hence
  // both frees below.
  BIGNUM* serial = nullptr;
  BN_dec2bn(&serial, fields.serial.c_str());
  ASN1_INTEGER* serial_field = BN_to_ASN1_INTEGER(serial, nullptr);
  X509_set_serialNumber(cert, serial_field);
  ASN1_INTEGER_free(serial_field);
  BN_free(serial);
  // These getters return the certificate's own names, which are edited in place.
  addNameEntries(X509_get_issuer_name(cert), fields.issuer);
  addNameEntries(X509_get_subject_name(cert), fields.subject);
  ASN1_TIME_set_string(X509_getm_notBefore(cert), fields.not_before.c_str());
  ASN1_TIME_set_string(X509_getm_notAfter(cert), fields.not_after.c_str());
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const auto& dns : fields.dns_names)
    sk_GENERAL_NAME_push(names, newGeneralName(GEN_DNS, dns));
  for (const auto& ip : fields.ip_bytes) sk_GENERAL_NAME_push(names, newGeneralName(GEN_IPADD, ip));
  for (const auto& mail : fields.emails) {
    sk_GENERAL_NAME_push(names, newGeneralName(GEN_EMAIL, mail));
  }
  // Without names the extension is left out altogether, rather than added empty. The call stores
  // an encoded copy, so the stack is freed afterwards together with the names pushed onto it.
  if (sk_GENERAL_NAME_num(names) > 0) X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, 0);
  GENERAL_NAMES_free(names);
  Key key = fields.key ? fields.key : NewKey();
  X509_set_pubkey(cert, key.get());
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  X509_sign(cert, key.get(), EVP_sha256());
  probe::Certificate shared = probe::ShareCertificate(cert);
  // Gives up the reference from X509_new; the returned Certificate lives on a hold of its own.
  X509_free(cert);
  return shared;
}

// A revoked status needs `revoked_at`, since OpenSSL refuses to add one without a time. `singles`
// repeats the answer for the same certificate, and `embedded` chooses which certificate, if any,
// travels in the response.
struct OCSPFields {
  int status = V_OCSP_CERTSTATUS_GOOD;
  const char* revoked_at = nullptr;  // GeneralizedTime, for a revoked status
  const char* this_update = "20240301000000Z";
  const char* next_update = nullptr;
  int singles = 1;
  bool critical_extension = false;
  const EVP_MD* id_hash = EVP_sha1();
  enum { kNoCertificate, kSigner, kOtherKey } embedded = kNoCertificate;
};

inline ASN1_GENERALIZEDTIME* newTime(const char* text) {
  // Null stands for an absent time: it leaves out nextUpdate, and freeing it later does nothing.
  if (text == nullptr) return nullptr;
  ASN1_GENERALIZEDTIME* time = ASN1_GENERALIZEDTIME_new();
  ASN1_GENERALIZEDTIME_set_string(time, text);
  return time;
}

// A DER OCSP response whose producedAt is the time of the call.
inline std::string NewOCSPResponse(const OCSPFields& fields) {
  CertFields issuer_fields;
  issuer_fields.subject = {{NID_commonName, "OCSP Test CA"}};
  issuer_fields.issuer = issuer_fields.subject;
  issuer_fields.key = NewKey();
  const probe::Certificate issuer = NewCertificate(issuer_fields);
  // The certificate being asked about. Its id is made of its serial, its issuer's name and the
  // issuer's key, so it does not matter that it is signed with a key of its own.
  CertFields leaf_fields;
  leaf_fields.serial = "4242";
  leaf_fields.issuer = issuer_fields.subject;
  const probe::Certificate leaf = NewCertificate(leaf_fields);

  OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
  ASN1_GENERALIZEDTIME* revoked_at = newTime(fields.revoked_at);
  ASN1_GENERALIZEDTIME* this_update = newTime(fields.this_update);
  ASN1_GENERALIZEDTIME* next_update = newTime(fields.next_update);
  // With `singles` at 2 the response answers twice for serial 4242, and at 0 not at all. OpenSSL
  // copies the id and the times, so the id is freed in each round and the times serve all rounds.
  for (int i = 0; i < fields.singles; ++i) {
    OCSP_CERTID* id = OCSP_cert_to_id(fields.id_hash, leaf.get(), issuer.get());
    OCSP_SINGLERESP* single =
        OCSP_basic_add1_status(basic, id, fields.status, OCSP_REVOKED_STATUS_KEYCOMPROMISE,
                               revoked_at, this_update, next_update);
    if (fields.critical_extension) {
      // The 1 marks the extension critical. `this_update` is reused merely as a value of the type
      // that the extension takes.
      OCSP_SINGLERESP_add1_ext_i2d(single, NID_invalidity_date, this_update, 1, 0);
    }
    OCSP_CERTID_free(id);
  }
  ASN1_GENERALIZEDTIME_free(revoked_at);
  ASN1_GENERALIZEDTIME_free(this_update);
  ASN1_GENERALIZEDTIME_free(next_update);

  X509* signer = const_cast<X509*>(issuer.get());
  // The embedded certificate has the signer's names and serial but another key, so the signature
  // does not verify with it. It can be added after signing because the certificates lie outside
  // the signed data.
  if (fields.embedded == OCSPFields::kOtherKey) {
    const Key other = NewKey();
    OCSP_basic_sign(basic, signer, issuer_fields.key.get(), EVP_sha256(), nullptr, OCSP_NOCERTS);
    CertFields impostor = issuer_fields;
    impostor.key = other;
    OCSP_basic_add1_cert(basic, const_cast<X509*>(NewCertificate(impostor).get()));
  } else {
    // Without OCSP_NOCERTS, OCSP_basic_sign embeds the signer's certificate itself.
    OCSP_basic_sign(basic, signer, issuer_fields.key.get(), EVP_sha256(), nullptr,
                    fields.embedded == OCSPFields::kSigner ? 0 : OCSP_NOCERTS);
  }
  OCSP_RESPONSE* response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
  // A null pointer makes the encoder allocate the buffer, which must go back through OPENSSL_free.
  // The string is built with the length because DER may contain NUL bytes.
  unsigned char* der = nullptr;
  const int length = i2d_OCSP_RESPONSE(response, &der);
  std::string bytes(reinterpret_cast<const char*>(der), length);
  OPENSSL_free(der);
  OCSP_RESPONSE_free(response);
  OCSP_BASICRESP_free(basic);
  return bytes;
}

}  // namespace quellmark::probe::testing

#endif  // QUELLMARK_PROBE_TEST_CERTIFICATES_H_
