// Certificates alike in shape to those of a fleet of web servers, for the scrape
// benchmarks: a 16-byte serial, names of realistic length, two DNS names and an
// address, one of ten issuers.
#ifndef QUELLMARK_BENCH_FLEET_H_
#define QUELLMARK_BENCH_FLEET_H_

#include <string>

#include "base/format.h"
#include "probe/test_certificates.h"

namespace quellmark::bench {

// The fields of the i-th server's certificate, signed by `key`.
inline probe::testing::CertFields FleetCertificateFields(int i,
                                                           const probe::testing::Key& key) {
  probe::testing::CertFields fields;
  fields.serial = Sprintf("%d%d", 170141183460469231LL + i * 7919LL, 731000000 + i);
  fields.issuer = {{NID_commonName, Sprintf("Fleet Issuing CA %d", i % 10)}};
  const std::string host = Sprintf("service-%d.eu-west.example.net", i);
  fields.subject = {{NID_commonName, host}, {NID_organizationalUnitName, "Platform"}};
  fields.dns_names = {host, "www." + host};
  fields.ip_bytes = {
      std::string{10, static_cast<char>(i >> 16), static_cast<char>(i >> 8), static_cast<char>(i)}};
  fields.key = key;
  return fields;
}

}  // namespace quellmark::bench

#endif  // QUELLMARK_BENCH_FLEET_H_
