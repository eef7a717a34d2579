/*
 * Compares the pages that TargetSeries assembles from separately collected pairs with a plain full
 * render. The tests feed probe results in through Collect, drop some with Retain and read the
 * outcome with Assemble, while fullRender gathers, labels and writes the same pairs from scratch.
 * The generation must move when the content changes and stay when it does not. The last test
 * collects and assembles from several threads at once.
 */
#include "metrics/target_series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exporter_registry.h"
#include "probe/test_certificates.h"

namespace quellmark::metrics {
namespace {

using probe::testing::CertFields;
using probe::testing::NewCertificate;

// Gives a result with a leaf and its issuer, told apart by serial: "1" makes a leaf with the
// common name host-1 and an issuer with the serial 91. The threaded test relies on a success
// having two certificates.
probe::ProbeResult succeeded(const std::string& serial, std::string ocsp = "") {
  CertFields fields;
  fields.serial = serial;
  fields.subject = {{NID_commonName, "host-" + serial}};
  fields.issuer = {{NID_commonName, "Issuing CA"}};
  const probe::Certificate leaf = NewCertificate(fields);
  fields.serial = "9" + serial;
  fields.subject = fields.issuer;
  const probe::Certificate issuer = NewCertificate(fields);
  probe::ProbeResult result;
  result.Success = true;
  result.Prober = "tcp";
  result.TLSVersion = 0x0304;
  result.Certificates = {leaf, issuer};
  result.VerifiedChains = {{leaf, issuer}};
  result.OCSPResponse = std::move(ocsp);
  return result;
}

struct Pair {
  TargetKey key;
  std::string name;
  probe::ProbeResult result;
};

// The exposition that the standard writers give for `pairs` gathered one by one, their
// labels added and their families merged: what an assembly must equal byte for byte.
std::string fullRender(std::vector<Pair> pairs, Format format) {
  // An assembly must show pairs in key order, whatever order they were collected in. The vector is
  // a copy, so the caller's order stays and an index such as pairs[0] still means the same pair.
  std::ranges::sort(pairs, {}, &Pair::key);
  std::map<std::string, MetricFamily> merged;
  for (const Pair& pair : pairs) {
    auto families = GatherOneProbe(pair.result);
    EXPECT_TRUE(families);
    for (MetricFamily& family : *families) {
      MetricFamily& into = merged[family.name];
      into.name = family.name;
      into.help = family.help;
      for (Sample& sample : family.samples) {
        sample.labels.push_back({"module", pair.key.module});
        sample.labels.push_back({"name", pair.name});
        sample.labels.push_back({"target", pair.key.target});
        if (!pair.key.address.empty()) sample.labels.push_back({"address", pair.key.address});
        // Labels go out in name order, so address, pushed last, ends up before module.
        std::ranges::sort(sample.labels, {}, &LabelPair::name);
        into.samples.push_back(std::move(sample));
      }
    }
  }
  std::vector<MetricFamily> families;
  for (auto& [name, family] : merged) families.push_back(std::move(family));
  std::string out;
  EXPECT_TRUE(AppendExposition(out, format, families));
  return out;
}

// A failed assembly is recorded with its message and then read as an empty string, so where a
// caller expects "", only that recorded failure tells the two apart.
std::string assembled(const TargetSeries& series, Format format) {
  const auto body = series.Assemble(format);
  EXPECT_TRUE(body) << body.error().message();
  return body ? (*body)->Joined() : "";
}

constexpr Format kFormats[] = {Format::kText, Format::kProtoDelimited, Format::kProtoText,
                               Format::kProtoCompactText};

TEST(TargetSeriesTest, AnAssemblyAfterOnePairChangedEqualsAFullRender) {
  // Out of key order, with one target under two modules, one target and module at two addresses,
  // an empty name and a stapled OCSP response.
  std::vector<Pair> pairs = {
      {{"b.example:443", "tcp"}, "B", succeeded("2")},
      {{"a.example:443", "tcp"}, "", succeeded("1", probe::testing::NewOCSPResponse({}))},
      {{"a.example:443", "smtp"}, "mail", probe::FailedProbeResult("tcp")},
      {{"c.example:443", "all", "2001:db8::1"}, "C", succeeded("3")},
      {{"c.example:443", "all", "192.0.2.1"}, "C", probe::FailedProbeResult("tcp")},
  };
  TargetSeries series;
  for (const Pair& pair : pairs) series.Collect(pair.key, pair.name, pair.result);
  // Each format is assembled before the change as well, so text kept from this round and wrongly
  // reused would show up in the second.
  for (const Format format : kFormats) {
    EXPECT_EQ(assembled(series, format), fullRender(pairs, format)) << static_cast<int>(format);
  }

  const std::uint64_t generation = series.Generation();
  pairs[0].result = probe::FailedProbeResult("https");
  series.Collect(pairs[0].key, pairs[0].name, pairs[0].result);
  EXPECT_NE(series.Generation(), generation);
  for (const Format format : kFormats) {
    EXPECT_EQ(assembled(series, format), fullRender(pairs, format)) << static_cast<int>(format);
  }
}

TEST(TargetSeriesTest, EachPairShowsItsOwnProbeAndRetainDropsTheUnlisted) {
  TargetSeries series;
  EXPECT_EQ(assembled(series, Format::kText), "");
  series.Collect({"good:443", "tcp"}, "Good", succeeded("1"));
  series.Collect({"bad:443", "tcp"}, "", probe::FailedProbeResult("tcp"));
  const std::string text = assembled(series, Format::kText);
  EXPECT_NE(text.find("ssl_probe_success{module=\"tcp\",name=\"Good\",target=\"good:443\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ssl_probe_success{module=\"tcp\",name=\"\",target=\"bad:443\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("ssl_tls_version_info{module=\"tcp\",name=\"\",target=\"bad:443\",version="
                      "\"unknown\"} 1"),
            std::string::npos);
  // The certificate labels of good:443 beside the empty name of bad:443 would mean that one pair's
  // samples took the other's labels.
  EXPECT_EQ(text.find("cn=\"host-1\",dnsnames=\"\",emails=\"\",ips=\"\",issuer_cn=\"Issuing CA\","
                      "module=\"tcp\",name=\"\""),
            std::string::npos)
      << "the failed pair shows no certificate";
  // The search covers header lines too, so a family without samples must be left out whole.
  EXPECT_EQ(text.find("ssl_ocsp_response_status"), std::string::npos);  // nothing stapled

  const std::uint64_t generation = series.Generation();
  // Both pairs are kept, so nothing changes and the generation stays; the next call drops bad:443
  // and must move it.
  series.Retain({{"good:443", "tcp"}, {"bad:443", "tcp"}});
  EXPECT_EQ(series.Generation(), generation);
  series.Retain({{"good:443", "tcp"}});
  EXPECT_NE(series.Generation(), generation);
  EXPECT_EQ(assembled(series, Format::kText),
            fullRender({{{"good:443", "tcp"}, "Good", succeeded("1")}}, Format::kText));
}

TEST(TargetSeriesTest, AnAddressIsALabelOnlyWhereItIsSetAndRetainDropsGoneAddresses) {
  TargetSeries series;
  // The address is part of the key, so these two stay apart though target, module and name are
  // equal.
  series.Collect({"many:443", "all", "::1"}, "", succeeded("1"));
  series.Collect({"many:443", "all", "127.0.0.1"}, "", succeeded("2"));
  series.Collect({"one:443", "tcp"}, "", succeeded("3"));
  const std::string text = assembled(series, Format::kText);
  EXPECT_NE(text.find("ssl_probe_success{address=\"::1\",module=\"all\",name=\"\","
                      "target=\"many:443\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ssl_probe_success{module=\"tcp\",name=\"\",target=\"one:443\"} 1\n"),
            std::string::npos)
      << text;

  series.Retain({{"many:443", "all", "::1"}, {"one:443", "tcp"}});
  EXPECT_EQ(assembled(series, Format::kText),
            fullRender({{{"many:443", "all", "::1"}, "", succeeded("1")},
                        {{"one:443", "tcp"}, "", succeeded("3")}},
                       Format::kText));
}

TEST(TargetSeriesTest, AValueThatIsNotUTF8FailsTheScrapeUntilThePairIsDropped) {
  TargetSeries series;
  // The byte 0xFF occurs in no UTF-8 text; the colon after it ends the hex escape.
  series.Collect({"h\xff:443", "tcp"}, "", succeeded("1"));
  const auto body = series.Assemble(Format::kText);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "the value \"h\\xff:443\" of label target is not valid UTF-8");
  // Dropping the one bad pair is enough for assembling to work again.
  series.Retain({});
  EXPECT_EQ(assembled(series, Format::kText), "");
}

// Run under ThreadSanitizer to check the locking and the text made on first use;
// without it this still shows that every scrape sees each pair whole.
TEST(TargetSeriesTest, ScrapesDuringUpdatesSeeEachPairWhole) {
  TargetSeries series;
  const probe::ProbeResult results[] = {succeeded("1"), probe::FailedProbeResult("tcp")};
  constexpr int kPairs = 40;  // a few blocks
  for (int pair = 0; pair < kPairs; ++pair) {
    series.Collect({"host-" + std::to_string(pair), "tcp"}, "", results[0]);
  }
  std::vector<std::thread> threads;
  for (int writer = 0; writer < 3; ++writer) {
    threads.emplace_back([&, writer] {
      for (int round = 0; round < 200; ++round) {
        // The writers start at pairs 0, 7 and 14 and go round all 40 five times. As 40 is even, a
        // writer gives a pair the same result each time: pair 8 gets a success from writer 0
        // (round 8) and a failure from writer 1 (round 1), so pairs flip as the writers
        // interleave.
        const int pair = (writer * 7 + round) % kPairs;
        series.Collect({"host-" + std::to_string(pair), "tcp"}, "", results[round % 2]);
      }
    });
  }
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&, reader] {
      for (int round = 0; round < 50; ++round) {
        if (reader == 1) {
          EXPECT_NE(assembled(series, Format::kProtoCompactText), "");
          continue;
        }
        std::map<std::string, int> certificates;  // samples per target
        std::istringstream text(assembled(series, Format::kText));
        for (std::string line; std::getline(text, line);) {
          if (!line.starts_with("ssl_cert_not_after{")) continue;
          const std::size_t target = line.find("target=\"") + 8;
          ++certificates[line.substr(target, line.find('"', target) - target)];
        }
        // A success has two certificates and a failure none, so a target found here must count 2;
        // a 1 would be a pair caught halfway. Failed targets have no such line and are not in the
        // map.
        for (const auto& [target, count] : certificates) {
          EXPECT_EQ(count, 2) << target;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace quellmark::metrics
