// What one scrape of the metrics endpoint costs in CPU with a large state: the metrics
// handler called in this process, as the HTTP server calls it and as the exporter sets
// it up, with the headers
// Prometheus sends, over a state that holds many certificates. Prints one JSON line per
// case; the HTTP side is measured by bench/probes and bench/http-throughput.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/gzip.h"
#include "fleet.h"
#include "metrics/exporter_registry.h"
#include "metrics/metric_state.h"
#include "metrics/metrics_registry.h"
#include "metrics/ssl_exposition.h"
#include "probe/probe_result.h"
#include "probe/test_certificates.h"
#include "service/metrics_handler.h"

namespace quellmark {
namespace {

double cpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The certificates of `count` servers of a fleet (fleet.h).
probe::CertificateChain fleet(int count) {
  const probe::testing::Key key = probe::testing::NewKey();
  probe::CertificateChain certificates;
  certificates.reserve(count);
  for (int i = 0; i < count; ++i) {
    certificates.push_back(probe::testing::NewCertificate(bench::FleetCertificateFields(i, key)));
  }
  return certificates;
}

struct Case {
  std::string_view name;
  std::vector<http::HeaderField> headers;
};

// With `with_zlib`, a compressed case also shows what zlib alone costs on its body.
void measure(std::string_view state, const service::MetricsHandler& handler, const Case& c,
             int iterations, bool with_zlib = false) {
  http::Request request;
  request.method = "GET";
  request.target = request.path = "/metrics";
  request.headers = c.headers;
  http::Response response;
  handler.ServeHTTP(request, response);  // warm-up, and the size
  const std::size_t bytes = response.Body().size();
  http::Request plain_request = request;
  plain_request.headers.clear();
  http::Response plain;
  handler.ServeHTTP(plain_request, plain);
  std::size_t samples = 0;
  for (std::size_t at = 0; at < plain.Body().size();) {
    const std::size_t end = std::min(plain.Body().find('\n', at), plain.Body().size());
    if (end > at && plain.Body()[at] != '#') ++samples;
    at = end + 1;
  }
  const double started = cpuSeconds();
  for (int i = 0; i < iterations; ++i) {
    http::Response each;
    handler.ServeHTTP(request, each);
  }
  const double per_scrape = (cpuSeconds() - started) / iterations;
  std::printf(
      "{\"case\": \"%s, %s\", \"status\": %u, \"samples\": %zu, \"bytes\": %zu, "
      "\"scrapes\": %d, \"cpu_us_per_scrape\": %.1f, \"cpu_us_per_sample\": %.3f}\n",
      std::string(state).c_str(), std::string(c.name).c_str(), response.status, samples, bytes,
      iterations, per_scrape * 1e6, samples == 0 ? 0.0 : per_scrape * 1e6 / samples);
  if (with_zlib && c.name.ends_with("gzip")) {
    // What zlib alone costs on the same body at the level the handler uses: the floor of
    // a compressed scrape beyond its rendering.
    const double zlib_started = cpuSeconds();
    for (int i = 0; i < iterations; ++i) (void)GzipCompress(plain.Body());
    std::printf(
        "{\"case\": \"%s, zlib alone on the text\", \"bytes\": %zu, "
        "\"cpu_us_per_scrape\": %.1f}\n",
        std::string(state).c_str(), plain.Body().size(),
        (cpuSeconds() - zlib_started) / iterations * 1e6);
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace quellmark

int main(int argc, char** argv) {
  using namespace quellmark;
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 50;
  if (count < 0 || iterations <= 0) {
    std::fprintf(stderr, "usage: bench_scrape [CERTIFICATES [SCRAPES]]\n");
    return 2;
  }
  metrics::MetricsRegistry registry;
  if (!metrics::RegisterPrometheus(registry)) return 1;
  // As the exporter sets it up: the families written by the classic exposition, and a
  // scrape of an unchanged state reuses the last rendering. The uncached handler shows
  // what a scrape after a probe costs; the gathering one, what writing every family
  // from gathered samples costs.
  const metrics::SSLExposition exposition(metrics::ProcessMetricState());
  const service::MetricsHandler::Render render = [&](std::string& out, metrics::Format format) {
    return exposition.Append(out, format);
  };
  const service::MetricsHandler uncached(render);
  const service::MetricsHandler cached(render,
                                       [] { return metrics::ProcessMetricState().Generation(); });
  const service::MetricsHandler gathering(registry);
  const auto measureBoth = [&](std::string_view state, const Case& c, int scrapes) {
    measure(Sprintf("%s, rendered", state), uncached, c, scrapes, true);
    measure(Sprintf("%s, unchanged", state), cached, c, scrapes);
    measure(Sprintf("%s, gathered", state), gathering, c, std::max(1, scrapes / 4));
  };
  const std::vector<Case> cases = {
      {"text", {}},
      {"text, gzip",
       {{"Accept",
         "application/openmetrics-text;version=1.0.0;q=0.5,text/plain;version=0.0.4;q=0.4,*/"
         "*;q=0.1"},
        {"Accept-Encoding", "gzip"}}},
      {"protobuf",
       {{"Accept",
         "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=delimited"}}}};

  for (const Case& c : cases) measureBoth("empty state", c, iterations * 100);

  probe::ProbeResult result;
  result.Success = true;
  result.Prober = "tcp";
  result.TLSVersion = 0x0304;
  result.Certificates = fleet(count);
  metrics::CollectMetrics(&result);
  const std::string sent = Sprintf("%d certificates", count);
  for (const Case& c : cases) measureBoth(sent, c, iterations);

  // The same certificates again as verified chains of leaf and issuer.
  for (std::size_t i = 0; i + 1 < result.Certificates.size(); i += 2) {
    result.VerifiedChains.push_back({result.Certificates[i], result.Certificates[i + 1]});
  }
  metrics::CollectMetrics(&result);
  const std::string verified = sent + " sent and verified";
  for (const Case& c : cases) measureBoth(verified, c, iterations);
  return 0;
}
