/*
 * Sorts a public key by what its use would cost, from its type and sizes alone, and gives the
 * words for each verdict. Keys at a bound pass; only larger ones are named.
 */
#include "probe/peer_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace quellmark::probe {

CostlyKey CheckKeyCost(const EVP_PKEY* key) {
  if (key == nullptr) return CostlyKey::kNone;
  const int bits = EVP_PKEY_get_bits(key);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: {
      if (bits > kMaxRSAKeyBits) return CostlyKey::kRSAKey;
      // A null pointer makes OpenSSL allocate the number, which is then freed here. The modulus
      // has passed its bound by now, so an 8200-bit key is reported as kRSAKey whatever its
      // exponent.
      BIGNUM* exponent = nullptr;
      if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent) != 1) {
        return CostlyKey::kNone;
      }
      const int exponent_bits = BN_num_bits(exponent);
      BN_free(exponent);
      return exponent_bits > kMaxRSAExponentBits ? CostlyKey::kRSAExponent : CostlyKey::kNone;
    }
    case EVP_PKEY_DSA:
      return bits > kMaxDSAKeyBits ? CostlyKey::kDSAKey : CostlyKey::kNone;
    case EVP_PKEY_EC:
      return bits > kMaxECKeyBits ? CostlyKey::kECKey : CostlyKey::kNone;
    default:
      return CostlyKey::kNone;
  }
}

// The views point to literals and stay valid. The numbers in them repeat the header's bounds, so
// both must change together.
std::string_view CostlyKeyText(CostlyKey kind) {
  switch (kind) {
    case CostlyKey::kRSAKey:
      return "RSA key larger than 8192 bits";
    case CostlyKey::kRSAExponent:
      return "RSA key with a public exponent larger than 32 bits";
    case CostlyKey::kDSAKey:
      return "DSA key larger than 3072 bits";
    case CostlyKey::kECKey:
      return "EC key larger than 521 bits";
    case CostlyKey::kNone:
      break;
  }
  return {};
}

}  // namespace quellmark::probe
