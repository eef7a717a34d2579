/*
 * Checks that certificates still parse and verify once the built-in key methods are the process
 * default. Each key first signs its own certificate; then the methods are registered, and the DER
 * bytes are parsed and verified twice, as signed and with one bit of the signature flipped.
 */
#include "probe/builtin_key_methods.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace quellmark::probe {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// A self-signed certificate as the peer would send it: DER bytes.
std::vector<unsigned char> selfSigned(EVP_PKEY* key) {
  Certificate certificate(X509_new(), X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  // Ed25519 takes no separate digest, so X509_sign needs null for it.
  const EVP_MD* digest = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  EXPECT_GT(X509_sign(certificate.get(), key, digest), 0);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer, which the caller must free; a negative
  // length on failure gives an empty vector.
  const int length = i2d_X509(certificate.get(), &der);
  std::vector<unsigned char> bytes(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return bytes;
}

Certificate parse(const std::vector<unsigned char>& der) {
  const unsigned char* at = der.data();
  return Certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())), X509_free);
}

// Keys made before the methods are registered, as a peer's are; parsed and checked
// after, as the handshake does.
TEST(BuiltInKeyMethodsTest, CertificatesOfEachKeyTypeStillVerify) {
  // The engine offers methods for the EC and RSA keys but not for Ed25519, which stays with the
  // providers.
  const Key keys[] = {{EVP_EC_gen("P-256"), EVP_PKEY_free},
                      {EVP_EC_gen("P-384"), EVP_PKEY_free},
                      {EVP_RSA_gen(2048), EVP_PKEY_free},
                      {EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free}};
  std::vector<std::vector<unsigned char>> certificates;
  for (const Key& key : keys) certificates.push_back(selfSigned(key.get()));

  ASSERT_TRUE(UseBuiltInKeyMethods());
  for (std::vector<unsigned char>& der : certificates) {
    Certificate parsed = parse(der);
    ASSERT_NE(parsed, nullptr);
    EVP_PKEY* key = X509_get0_pubkey(parsed.get());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_verify(parsed.get(), key), 1) << EVP_PKEY_get0_type_name(key);

    // The signature ends the certificate, so this changes its value but leaves the DER structure
    // readable: parsing must succeed and only verification fail.
    der[der.size() - 5] ^= 0x20;  // inside the signature
    Certificate tampered = parse(der);
    ASSERT_NE(tampered, nullptr);
    // X509_verify reports failure as 0 or a negative value, so anything but 1 will do.
    EXPECT_NE(X509_verify(tampered.get(), X509_get0_pubkey(tampered.get())), 1)
        << EVP_PKEY_get0_type_name(key);
  }
}

}  // namespace
}  // namespace quellmark::probe
