/*
 * Checks label text, identity and time conversion through the public functions, on certificates
 * that NewCertificate makes from a CertFields. A test fills in the fields it cares about, and
 * those left alone show up as empty labels. The expected strings are exact, so a change in order,
 * separator or replacement character fails here.
 */
#include "metrics/cert_labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "probe/test_certificates.h"

namespace quellmark::metrics {
namespace {

using probe::testing::CertFields;
using ::testing::ElementsAre;
using probe::testing::NewCertificate;

// Builds binary text from numbers, zero bytes included, which a plain string literal converted to
// std::string would be cut at.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) text += static_cast<char>(value);
  return text;
}

TEST(LabelValuesTest, BareCertificateHasFourEmptyListValues) {
  CertFields fields;
  // 256 takes two bytes, 01 00, so reading them in the wrong order would give 1.
  fields.serial = "256";
  fields.issuer = {{NID_commonName, "Issuing CA"}};
  fields.subject = {{NID_commonName, "leaf.example"}};
  EXPECT_THAT(labelValues(*NewCertificate(fields)),
              ElementsAre("256", "Issuing CA", "leaf.example", "", "", "", ""));
}

TEST(LabelValuesTest, ListsKeepCertificateOrderAndValuesStayUnescaped) {
  CertFields fields;
  fields.serial = "-1";
  // The common name stands between the two units, so this also shows that attributes are picked by
  // type and not by position.
  fields.subject = {{NID_organizationalUnitName, "Ops"},
                    {NID_commonName, "a|b"},
                    {NID_organizationalUnitName, "Web, Edge"}};
  fields.dns_names = {"b.example", "a.example"};
  fields.emails = {"x@example.org", "y@example.org"};
  EXPECT_THAT(labelValues(*NewCertificate(fields)),
              ElementsAre("-1", "", "a|b", "b.example,a.example", "", "x@example.org,y@example.org",
                          "Ops,Web, Edge"));
}

// 1000000000000000001 has a middle group of nine zeros that must not be lost. The 39-digit serial
// is 2^128 + 1: 17 bytes, so its top limb comes from a single byte. The 154-digit one still fits
// 64 bytes and is converted directly; the last, with 168 digits, does not fit and goes through
// BIGNUM with its sign.
TEST(LabelValuesTest, SerialsOfAnySize) {
  // Across the 10^9 steps of the conversion, and past the size it does itself.
  for (const char* serial :
       {"0", "-128", "999999999", "1000000000", "1000000000000000001", "-4294967296000000000",
        "340282366920938463463374607431768211457",
        "335195198248564927489350624955146153186984145514809834443089036093044100751838674420046857"
        "4541725856922507964546621512713438470702986642486608413251521024",
        "-94349060620538533806038864524706722272923030510411010709405157506140604059803721302153168"
        "1294414691885367093757690961224942646157481198158140358562858174010912348831751"}) {
    CertFields fields;
    fields.serial = serial;
    EXPECT_EQ(labelValues(*NewCertificate(fields))[0], serial);
  }
}

TEST(LabelValuesTest, InvalidUTF8BytesBecomeReplacementCharacters) {
  CertFields fields;
  fields.issuer = {{NID_commonName, "Caf\xE9 CA", V_ASN1_T61STRING}};
  fields.subject = {{NID_commonName, "ok \xC3\xA9"},
                    {NID_organizationalUnitName, "\xFF", V_ASN1_T61STRING}};
  const auto values = labelValues(*NewCertificate(fields));
  // One bad byte gives one replacement character of three bytes, while the valid two-byte
  // character in the subject below passes unchanged.
  EXPECT_EQ(values[1], "Caf\xEF\xBF\xBD CA");
  EXPECT_EQ(values[2], "ok \xC3\xA9");
  EXPECT_EQ(values[6], "\xEF\xBF\xBD");
}

// Two cases pin the rule for "::". In 2001:db8::1:0:0:1 two runs of two zero groups tie and the
// first is shortened; in 2001:db8:0:1:1:1:1:1 a lone zero group is written out.
TEST(IPAddressesTest, TextForms) {
  const struct {
    std::string address;
    std::string text;
  } cases[] = {
      {bytes({192, 0, 2, 1}), "192.0.2.1"},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}), "10.1.2.3"},
      // IPv4-compatible: not mapped, so RFC 5952 hex groups.
      {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), "::102:304"},
      {bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), "2001:db8:0:1:1:1:1:1"},
      {bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
      {std::string(16, '\0'), "::"},
      {bytes({1, 2, 3}), "?010203"},  // no address length
  };
  for (const auto& c : cases) {
    CertFields fields;
    fields.ip_bytes = {c.address};
    EXPECT_EQ(ipAddresses(*NewCertificate(fields)), c.text) << c.text;
  }
  // Addresses of four and sixteen bytes in one certificate keep their order and share the label at
  // index 4.
  CertFields both;
  both.ip_bytes = {bytes({127, 0, 0, 1}), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
  EXPECT_EQ(labelValues(*NewCertificate(both))[4], "127.0.0.1,::1");
}

TEST(UniqTest, IdentityIsSerialAndIssuerCommonName) {
  const auto make = [](const char* serial, const char* issuer) {
    CertFields fields;
    fields.serial = serial;
    fields.issuer = {{NID_commonName, issuer}};
    return NewCertificate(fields);
  };
  // Two separate certificates with one identity: uniq must return the first of them, and the match
  // compares the handles, so returning leaf_again instead would fail.
  const auto leaf = make("5", "CA one");
  const auto leaf_again = make("5", "CA one");
  const auto other_issuer = make("5", "CA two");
  const auto other_serial = make("6", "CA one");
  EXPECT_THAT(uniq({leaf, other_issuer, leaf_again, other_serial, leaf}),
              ElementsAre(leaf, other_issuer, other_serial));
  EXPECT_TRUE(contains({other_issuer, leaf}, *leaf_again));
  // The two candidates each share one half of leaf's identity, the serial or the issuer, and
  // neither half is enough.
  EXPECT_FALSE(contains({other_issuer, other_serial}, *leaf));
}

// 2024-02-29 is day 19782, and 12:34:56 adds 45296 seconds. The case of the year 1 ties the
// conversion to kZeroTimeUnixSeconds.
TEST(UnixSecondsTest, WholeSecondsBeforeAndAfter1970) {
  const struct {
    const char* time;
    std::int64_t seconds;
  } cases[] = {
      {"19700101000000Z", 0},
      {"20240229123456Z", 1709210096},
      {"19691231235959Z", -1},
      {"00010101000000Z", kZeroTimeUnixSeconds},
  };
  for (const auto& c : cases) {
    ASN1_TIME* time = ASN1_TIME_new();
    ASSERT_EQ(ASN1_TIME_set_string(time, c.time), 1) << c.time;
    EXPECT_EQ(unixSeconds(*time), c.seconds) << c.time;
    ASN1_TIME_free(time);
  }
}

}  // namespace
}  // namespace quellmark::metrics
