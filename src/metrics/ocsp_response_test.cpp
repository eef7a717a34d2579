#include "metrics/ocsp_response.h"

#include <gtest/gtest.h>

#include <ctime>

#include "metrics/cert_labels.h"
#include "metrics/test_certificates.h"

namespace quellmark::metrics {
namespace {

using testing::NewOCSPResponse;
using testing::OCSPSpec;

TEST(ParseOCSPResponseTest, StatusAndTimes) {
  const struct {
    const char* name;
    OCSPSpec spec;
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
       {.embedded = OCSPSpec::kSigner},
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
    const std::int64_t before = std::time(nullptr);
    const std::string der = NewOCSPResponse(c.spec);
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
      {"embedded certificate with another key", NewOCSPResponse({.embedded = OCSPSpec::kOtherKey})},
      {"CertID hashed with SHA-224", NewOCSPResponse({.id_hash = EVP_sha224()})},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseOCSPResponse(c.der)) << c.name;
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
