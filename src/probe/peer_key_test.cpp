/*
 * Checks the cost verdicts at and just beyond the RSA bounds, with public keys assembled from
 * random numbers of chosen sizes, then a common EC key, a null key and one of the texts.
 */
#include "probe/peer_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace quellmark::probe {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// An RSA public key with a modulus of `bits` bits and an exponent of `exponent_bits`
// bits: only their sizes matter here, so neither needs to be a real key's.
Key rsaKey(int bits, int exponent_bits) {
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  // BN_RAND_TOP_ONE sets the highest bit, so the number has exactly the size asked for; without
  // it, a boundary case could fall below its bound by chance.
  BN_rand(n, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  if (exponent_bits == 17) {
    // 65537 is 2^16 + 1, which takes 17 bits: the usual exponent.
    BN_set_word(e, 65537);
  } else {
    BN_rand(e, exponent_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  }
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  // The builder refers to n and e until this call, so they are freed only after it.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // Stays null when OpenSSL refuses the parameters, which the test's ASSERT_NE then reports.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(context) == 1) {
    EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
  }
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return Key(key);
}

// 8192 and 32 bits are the last sizes that pass; 8200 and 33 are over. The 3072-bit rows have an
// acceptable modulus, so their verdict comes from the exponent alone.
TEST(CheckKeyCostTest, RefusesOnlyKeysBeyondThoseInRealUse) {
  const struct {
    int bits, exponent_bits;
    CostlyKey want;
  } cases[] = {
      {2048, 17, CostlyKey::kNone},        {8192, 17, CostlyKey::kNone},
      {8192, 32, CostlyKey::kNone},        {8200, 17, CostlyKey::kRSAKey},
      {3072, 33, CostlyKey::kRSAExponent}, {3072, 3071, CostlyKey::kRSAExponent},
  };
  for (const auto& c : cases) {
    const Key key = rsaKey(c.bits, c.exponent_bits);
    ASSERT_NE(key, nullptr) << c.bits;
    EXPECT_EQ(CheckKeyCost(key.get()), c.want) << c.bits << " bits, e of " << c.exponent_bits;
  }
  const Key p256(EVP_EC_gen("P-256"));
  EXPECT_EQ(CheckKeyCost(p256.get()), CostlyKey::kNone);
  EXPECT_EQ(CheckKeyCost(nullptr), CostlyKey::kNone);
  EXPECT_EQ(CostlyKeyText(CostlyKey::kRSAExponent),
            "RSA key with a public exponent larger than 32 bits");
}

}  // namespace
}  // namespace quellmark::probe
