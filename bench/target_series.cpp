// What the per-target mode costs with many targets: the series of N targets, each
// with its own leaf and an intermediate of ten that the peers send, and one verified
// chain of leaf, intermediate and root. Measures the CPU of rendering every target's
// series once, of the first scrape, of a scrape after one target changed and of a
// scrape of an unchanged state (text, text with gzip, delimited protocol buffers),
// through the metrics handler as the exporter sets it up, and the memory that the
// series hold. Prints one JSON line per figure.
#include "metrics/target_series.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "fleet.h"
#include "probe/probe_result.h"
#include "probe/probe_trace.h"
#include "probe/test_certificates.h"
#include "service/metrics_handler.h"

namespace quellmark {
namespace {

using probe::testing::CertFields;
using probe::testing::NewCertificate;

double cpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double heapMiB() { return static_cast<double>(mallinfo2().uordblks) / 1048576.0; }

// The probe results of `count` servers of a fleet (fleet.h), each with its own leaf.
std::vector<probe::ProbeResult> fleet(int count) {
  const probe::testing::Key key = probe::testing::NewKey();
  CertFields root_fields;
  root_fields.subject = root_fields.issuer = {{NID_commonName, "Fleet Root CA"}};
  root_fields.key = key;
  const probe::Certificate root = NewCertificate(root_fields);
  std::vector<probe::Certificate> intermediates;
  for (int i = 0; i < 10; ++i) {
    CertFields fields = root_fields;
    fields.serial = Sprintf("%d", 1000 + i);
    fields.subject = {{NID_commonName, Sprintf("Fleet Issuing CA %d", i)}};
    intermediates.push_back(NewCertificate(fields));
  }
  std::vector<probe::ProbeResult> results(count);
  for (int i = 0; i < count; ++i) {
    const CertFields fields = bench::FleetCertificateFields(i, key);
    const probe::Certificate leaf = NewCertificate(fields);
    probe::ProbeResult& result = results[i];
    result.Success = true;
    result.Prober = "tcp";
    result.TLSVersion = 0x0304;
    result.Certificates = {leaf, intermediates[i % 10]};
    result.VerifiedChains = {{leaf, intermediates[i % 10], root}};
    // What a sweep attaches to a successful probe: its times and cipher suite.
    probe::ProbeDiagnostics diagnostics;
    diagnostics.seconds = 0.0123 + i * 1e-6;
    diagnostics.phases = {{probe::Phase::kResolve, 0.0004},
                          {probe::Phase::kConnect, 0.0021},
                          {probe::Phase::kTLS, 0.0098}};
    diagnostics.cipher = "TLS_AES_128_GCM_SHA256";
    result = probe::Diagnosed(std::move(result), std::move(diagnostics));
  }
  return results;
}

metrics::TargetKey keyOf(int i) {
  return {Sprintf("service-%d.eu-west.example.net:443", i), "https_2xx"};
}

struct Case {
  std::string_view name;
  std::vector<http::HeaderField> headers;
};

http::Request scrapeRequest(const Case& c) {
  http::Request request;
  request.method = "GET";
  request.target = request.path = "/metrics";
  request.headers = c.headers;
  return request;
}

void print(std::string_view figure, std::string_view format, double value, std::string_view unit,
           std::size_t bytes = 0) {
  std::printf("{\"figure\": \"%s\", \"format\": \"%s\", \"value\": %.3f, \"unit\": \"%s\"",
              std::string(figure).c_str(), std::string(format).c_str(), value,
              std::string(unit).c_str());
  if (bytes > 0) std::printf(", \"bytes\": %zu", bytes);
  std::printf("}\n");
  std::fflush(stdout);
}

}  // namespace
}  // namespace quellmark

int main(int argc, char** argv) {
  using namespace quellmark;
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int scrapes = argc > 2 ? std::atoi(argv[2]) : 50;
  if (count <= 0 || scrapes <= 0) {
    std::fprintf(stderr, "usage: bench_target_series [TARGETS [SCRAPES]]\n");
    return 2;
  }
  const std::vector<Case> cases = {
      {"text", {}},
      {"text, gzip",
       {{"Accept", "text/plain;version=0.0.4;q=0.4,*/*;q=0.1"}, {"Accept-Encoding", "gzip"}}},
      {"protobuf",
       {{"Accept",
         "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=delimited"}}}};

  std::vector<probe::ProbeResult> results = fleet(count);
  // The results stay alive throughout, so that what grows from here is the series'.
  malloc_trim(0);
  const double resident_before = residentMiB();
  const double heap_before = heapMiB();

  metrics::TargetSeries series;
  const double render_started = cpuSeconds();
  for (int i = 0; i < count; ++i) series.Collect(keyOf(i), "", results[i]);
  const double render = cpuSeconds() - render_started;
  print("render every target's series once", "protobuf", render * 1e3, "ms");
  print("heap held by the series", "", heapMiB() - heap_before, "MiB");
  print("resident memory above the start", "", residentMiB() - resident_before, "MiB");

  for (const auto& [format, name] : {std::pair{metrics::Format::kProtoDelimited, "protobuf"},
                                     std::pair{metrics::Format::kText, "text"}}) {
    const double started = cpuSeconds();
    const auto body = series.Assemble(format);
    print("first assembly", name, (cpuSeconds() - started) * 1e3, "ms", (*body)->size());
  }
  print("resident memory above the start, text made", "", residentMiB() - resident_before, "MiB");

  const service::MetricsHandler handler(
      [&series](metrics::Format format) { return series.Assemble(format); },
      [&series] { return series.Generation(); });
  for (const Case& c : cases) {
    // The first scrape of a format after a change renders; the ones after it reuse.
    const http::Request request = scrapeRequest(c);
    series.Collect(keyOf(0), "", results[0]);
    http::Response first;
    const double first_started = cpuSeconds();
    handler.ServeHTTP(request, first);
    print("first scrape", c.name, (cpuSeconds() - first_started) * 1e3, "ms",
          first.shared_body->size());

    double changed = 0;
    for (int i = 0; i < scrapes; ++i) {
      series.Collect(keyOf(i % count), "", results[i % count]);
      http::Response response;
      const double started = cpuSeconds();
      handler.ServeHTTP(request, response);
      changed += cpuSeconds() - started;
    }
    print("scrape after one target changed", c.name, changed / scrapes * 1e3, "ms");

    const double unchanged_started = cpuSeconds();
    for (int i = 0; i < scrapes * 100; ++i) {
      http::Response response;
      handler.ServeHTTP(request, response);
    }
    print("scrape of an unchanged state", c.name,
          (cpuSeconds() - unchanged_started) / (scrapes * 100) * 1e3, "ms");
  }
  return 0;
}
