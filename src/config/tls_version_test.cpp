/*
 * Checks that the exact version names parse, that each one prints back as it was read, and that
 * near misses in case, punctuation or spacing are refused.
 */
#include "config/tls_version.h"

#include <gtest/gtest.h>

namespace quellmark::config {
namespace {

TEST(TLSVersionTest, OnlyTheExactNamesParse) {
  const std::pair<std::string_view, std::optional<TLSVersion>> cases[] = {
      {"TLS10", TLSVersion::kTLS10}, {"TLS11", TLSVersion::kTLS11},
      {"TLS12", TLSVersion::kTLS12}, {"TLS13", TLSVersion::kTLS13},
      {"tls12", std::nullopt},       {"TLS1.2", std::nullopt},
      {"TLS12 ", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(ParseTLSVersion(name), want) << name;
    // Refused texts have no version to turn back into a name.
    if (want) {
      EXPECT_EQ(TLSVersionName(*want), name);
    }
  }
  // Pins the order as well as the names.
  EXPECT_EQ(TLSVersionNames(), "TLS10, TLS11, TLS12, TLS13");
}

}  // namespace
}  // namespace quellmark::config
