/*
 * Checks ParseOCSPResponse against responses that NewOCSPResponse builds at run time, each row
 * naming only the fields that differ from the defaults. Accepted responses are compared field by
 * field; refused ones are checked only for failing, not for which error they give. Where the
 * builder is not used for the defect, the test makes the bytes itself: tlv and successfulResponse
 * rewrap a basic response, and OpenSSL encodes one that carries only a status.
 */
#include "metrics/ocsp_response.h"

#include <gtest/gtest.h>

#include <ctime>

#include "metrics/cert_labels.h"
#include "probe/test_certificates.h"

namespace quellmark::metrics {
namespace {

using probe::testing::NewOCSPResponse;
using probe::testing::OCSPFields;

// Times are UTC: this_update is 2024-03-01 00:00, so a nextUpdate seven days later is 1709251200 +
// 604800 = 1709856000. Times a row leaves out must come back as kZeroTimeUnixSeconds, not 0.
TEST(ParseOCSPResponseTest, StatusAndTimes) {
  const struct {
    const char* name;
    OCSPFields fields;
    int status;
    std::int64_t next_update;
    std::int64_t revoked_at;
  } cases[] = {
      {"good without nextUpdate", {}, 0, kZeroTimeUnixSeconds, kZeroTimeUnixSeconds},
      {"good with nextUpdate",
       {.next_update = "20240308000000Z"},
       0,
       1709856000,
       kZeroTimeUnixSeconds},
      {"revoked",
       {.status = V_OCSP_CERTSTATUS_REVOKED, .revoked_at = "20240215120000Z"},
       1,
       kZeroTimeUnixSeconds,
       1707998400},
      {"unknown",
       {.status = V_OCSP_CERTSTATUS_UNKNOWN},
       2,
       kZeroTimeUnixSeconds,
       kZeroTimeUnixSeconds},
      {"signed by the embedded certificate",
       {.embedded = OCSPFields::kSigner},
       0,
       kZeroTimeUnixSeconds,
       kZeroTimeUnixSeconds},
      {"CertID hashed with SHA-384",
       {.id_hash = EVP_sha384()},
       0,
       kZeroTimeUnixSeconds,
       kZeroTimeUnixSeconds},
  };
  for (const auto& c : cases) {
    // Read before the response is built, because produced_at is the time of building; it must fall
    // between this second and the one read after parsing.
    const std::int64_t before = std::time(nullptr);
    const std::string der = NewOCSPResponse(c.fields);
    const auto parsed = ParseOCSPResponse(der);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(parsed->status, c.status) << c.name;
    EXPECT_EQ(parsed->this_update, 1709251200) << c.name;
    EXPECT_EQ(parsed->next_update, c.next_update) << c.name;
    EXPECT_EQ(parsed->revoked_at, c.revoked_at) << c.name;
    EXPECT_GE(parsed->produced_at, before) << c.name;
    EXPECT_LE(parsed->produced_at, std::time(nullptr)) << c.name;
  }
}

TEST(ParseOCSPResponseTest, RefusesWhatIsNotOneUsableResponse) {
  const std::string good = NewOCSPResponse({});
  const struct {
    const char* name;
    std::string der;
  } cases[] = {
      {"garbage", "not an OCSP response"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing byte", good + '\0'},
      {"no single response", NewOCSPResponse({.singles = 0})},
      {"two single responses", NewOCSPResponse({.singles = 2})},
      {"critical single extension", NewOCSPResponse({.critical_extension = true})},
      {"embedded certificate with another key",
       NewOCSPResponse({.embedded = OCSPFields::kOtherKey})},
      {"CertID hashed with SHA-224", NewOCSPResponse({.id_hash = EVP_sha224()})},
  };
  // EXPECT lets the remaining rows run after one is wrongly accepted.
  for (const auto& c : cases) EXPECT_FALSE(ParseOCSPResponse(c.der)) << c.name;
}

// DER type-length-value with a definite length.
std::string tlv(unsigned char tag, const std::string& content) {
  std::string length;
  // Puts the low byte in front each time, giving big-endian order without leading zeros. For 300
  // bytes of content it yields 01 2c, and the long form below prefixes 82, the count of length
  // bytes. Empty content skips the loop and takes the short form, a single 00.
  for (std::size_t n = content.size(); n > 0; n >>= 8) length.insert(0, 1, static_cast<char>(n));
  if (content.size() < 0x80)
    length = std::string(1, static_cast<char>(content.size()));
  else
    length.insert(0, 1, static_cast<char>(0x80 | length.size()));
  return static_cast<char>(tag) + length + content;
}

// An OCSPResponse wrapped around `basic`, the DER of a BasicOCSPResponse.
std::string successfulResponse(const std::string& basic) {
  const std::string basic_type = "\x06\x09\x2b\x06\x01\x05\x05\x07\x30\x01\x01";
  const std::string bytes = tlv(0x30, basic_type + tlv(0x04, basic));
  // The explicit size 3 keeps the final zero byte, the successful status, which a plain C string
  // would lose.
  return tlv(0x30, std::string("\x0a\x01\x00", 3) + tlv(0xa0, bytes));
}

TEST(ParseOCSPResponseTest, RefusesBytesAfterTheBasicResponse) {
  const std::string good = NewOCSPResponse({});
  const auto* input = reinterpret_cast<const unsigned char*>(good.data());
  OCSP_RESPONSE* response = d2i_OCSP_RESPONSE(nullptr, &input, static_cast<long>(good.size()));
  OCSP_BASICRESP* basic = OCSP_response_get1_basic(response);
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer, so it is copied into a string and then
  // released with OPENSSL_free.
  const int length = i2d_OCSP_BASICRESP(basic, &der);
  const std::string basic_der(reinterpret_cast<const char*>(der), length);
  OPENSSL_free(der);
  OCSP_BASICRESP_free(basic);
  OCSP_RESPONSE_free(response);

  // The rewrapped bytes must parse unchanged first; otherwise the refusal below could come from a
  // faulty wrapper.
  EXPECT_TRUE(ParseOCSPResponse(successfulResponse(basic_der)));
  // The extra byte lies inside the octet string and the outer lengths count it, so only the basic
  // response's own end gives it away.
  EXPECT_FALSE(ParseOCSPResponse(successfulResponse(basic_der + '\0')));
}

TEST(ParseOCSPResponseTest, RefusesUnsuccessfulResponseStatus) {
  OCSP_RESPONSE* response = OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, nullptr);
  unsigned char* der = nullptr;
  const int length = i2d_OCSP_RESPONSE(response, &der);
  const std::string bytes(reinterpret_cast<const char*>(der), length);
  OPENSSL_free(der);
  OCSP_RESPONSE_free(response);
  EXPECT_FALSE(ParseOCSPResponse(bytes));
}

}  // namespace
}  // namespace quellmark::metrics
