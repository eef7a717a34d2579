// Public keys that a peer chooses and the exporter must use: the key of the server's
// certificate (its handshake signature, or the encryption of an RSA key exchange) and
// the key that signs a stapled OCSP response. OpenSSL accepts keys whose every use
// costs milliseconds of CPU on the shared event loop: an RSA modulus of up to 16384
// bits (6.6 ms for one signature check with a 64-bit exponent), or one of up to 3072
// bits with a public exponent as long as the modulus (8 ms, 200 times the cost of the
// same key with the usual exponent). No key in real use comes near the bounds below;
// clients of this kind refuse such keys as well.
#ifndef QUELLMARK_PROBE_PEER_KEY_H_
#define QUELLMARK_PROBE_PEER_KEY_H_

#include <openssl/types.h>

#include <string_view>

namespace quellmark::probe {

inline constexpr int kMaxRSAKeyBits = 8192;
inline constexpr int kMaxRSAExponentBits = 32;
inline constexpr int kMaxDSAKeyBits = 3072;
inline constexpr int kMaxECKeyBits = 521;

// What makes a key cost more than any key in real use.
enum class CostlyKey { kNone, kRSAKey, kRSAExponent, kDSAKey, kECKey };

// A key of another kind, or none, is not this function's to refuse.
CostlyKey CheckKeyCost(const EVP_PKEY* key);

// "RSA key larger than 8192 bits", ...; empty for kNone.
std::string_view CostlyKeyText(CostlyKey kind);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_PEER_KEY_H_
