/*
 * Checks the metrics endpoint by calling the handler directly with hand-built requests and
 * comparing status, headers and body bytes. The fixture's handler gathers from a registry that
 * starts empty, so a test first registers a collector and then serves. Fixed samples cover
 * formats, compression and failure, while a collector that counts its gatherings shows when a
 * rendering was reused. The last test bypasses the registry and passes a render function, which
 * exercises the recycling of body buffers.
 */
#include "service/metrics_handler.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/gzip.h"
#include "metrics/metrics_registry.h"
#include "src/metrics/metrics.pb.h"

namespace quellmark::service {
namespace {

constexpr std::string_view kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// Emits what it was given, good samples and refused ones alike.
class FixedCollector : public metrics::Collector {
 public:
  explicit FixedCollector(std::vector<Result<metrics::ConstGauge>> samples)
      : samples_(std::move(samples)) {}
  // Describes nothing, and registration must still succeed, as Emit asserts.
  void Describe(metrics::DescSink&) const override {}
  void Collect(metrics::SampleSink& sink) const override {
    for (const auto& sample : samples_) sink.Send(sample);
  }

 private:
  std::vector<Result<metrics::ConstGauge>> samples_;
};

class MetricsHandlerTest : public testing::Test {
 protected:
  // A failed ASSERT here returns from this helper only: the test is marked failed but its body
  // runs on.
  void Emit(std::vector<Result<metrics::ConstGauge>> samples) {
    ASSERT_TRUE(registry_.Register(std::make_shared<FixedCollector>(std::move(samples))));
  }

  http::Response Serve(std::vector<http::HeaderField> headers = {}) const {
    return Serve(handler_, std::move(headers));
  }

  // The response is returned by value and holds the body through a shared pointer, so its bytes
  // stay valid after the handler has moved on to other renderings.
  static http::Response Serve(const MetricsHandler& handler,
                              std::vector<http::HeaderField> headers = {}) {
    http::Request request;
    request.method = "GET";
    request.target = request.path = "/metrics";
    request.headers = std::move(headers);
    http::Response response;
    handler.ServeHTTP(request, response);
    return response;
  }

  metrics::MetricsRegistry registry_;
  // Declared after the registry it borrows, so it is destroyed first. It gets no version function,
  // so nothing is cached and each Serve gathers again.
  MetricsHandler handler_{registry_};
  const std::shared_ptr<const metrics::Desc> prober_ =
      metrics::NewDesc("ssl_prober", "The prober used", {"prober"});
  const std::shared_ptr<const metrics::Desc> success_ =
      metrics::NewDesc("ssl_probe_success", "If the probe was a success", {});
};

TEST_F(MetricsHandlerTest, PlainTextByDefault) {
  Emit({metrics::NewConstGauge(success_, 0, {}), metrics::NewConstGauge(prober_, 1, {"tcp"})});
  const http::Response response = Serve();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(response.Header("Content-Encoding"), "");
  EXPECT_EQ(response.Body(),
            "# HELP ssl_probe_success If the probe was a success\n"
            "# TYPE ssl_probe_success gauge\n"
            "ssl_probe_success 0\n"
            "# HELP ssl_prober The prober used\n"
            "# TYPE ssl_prober gauge\n"
            "ssl_prober{prober=\"tcp\"} 1\n");
}

TEST_F(MetricsHandlerTest, GzipBodyInflatesToThePlainBody) {
  Emit({metrics::NewConstGauge(prober_, 1, {"tcp"})});
  const http::Response plain = Serve();
  const http::Response zipped = Serve({{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.status, 200u);
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.Header("Content-Type"), plain.Header("Content-Type"));
  // The compressor itself is tested on its own; here it must have had the whole body.
  EXPECT_EQ(zipped.Body(), GzipCompress(plain.Body()).value());
}

TEST_F(MetricsHandlerTest, DelimitedProtobufReadsBack) {
  // Emitted in the reverse of the expected order: families come out sorted by name, and in
  // `ssl_probe_success` the `_` (0x5F) sorts before the `r` (0x72) of `ssl_prober`.
  Emit({metrics::NewConstGauge(prober_, 1, {"tcp"}), metrics::NewConstGauge(success_, 1, {})});
  const http::Response response = Serve({{"Accept", std::string(kDelimited)}});
  EXPECT_EQ(response.Header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");

  google::protobuf::io::ArrayInputStream stream(response.Body().data(),
                                                static_cast<int>(response.Body().size()));
  std::vector<std::string> read;
  // The parser returns false both at the end of the input and on a damaged message. Only this flag
  // tells them apart, so without checking it a truncated body could pass for a shorter list.
  bool clean_eof = false;
  for (io::prometheus::client::MetricFamily family;
       google::protobuf::util::ParseDelimitedFromZeroCopyStream(&family, &stream, &clean_eof);
       family.Clear()) {
    read.push_back(family.ShortDebugString());
  }
  EXPECT_TRUE(clean_eof);
  EXPECT_EQ(read, (std::vector<std::string>{
                      "name: \"ssl_probe_success\" help: \"If the probe was a success\" type: "
                      "GAUGE metric { gauge { value: 1 } }",
                      "name: \"ssl_prober\" help: \"The prober used\" type: GAUGE metric { label "
                      "{ name: \"prober\" value: \"tcp\" } gauge { value: 1 } }",
                  }));
}

TEST_F(MetricsHandlerTest, OnlyTheFirstAcceptLineCounts) {
  const http::Response response =
      Serve({{"Accept", "text/plain"}, {"Accept", std::string(kDelimited)}});
  EXPECT_EQ(response.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
}

TEST_F(MetricsHandlerTest, RefusedSampleIsAServerErrorWithTheErrors) {
  // The second gauge has two values for one label name, so it is an error rather than a sample.
  // That one error fails the whole scrape, and the good gauge is not served either.
  Emit({metrics::NewConstGauge(success_, 1, {}), metrics::NewConstGauge(prober_, 1, {"tcp", "x"})});
  const http::Response response =
      Serve({{"Accept-Encoding", "gzip"}, {"Accept", std::string(kDelimited)}});
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
  // Gzip and protobuf were both asked for, but a failure returns before the negotiated headers are
  // set, so the errors stay readable as plain text.
  EXPECT_EQ(response.Header("Content-Encoding"), "");
  EXPECT_EQ(response.Body(),
            "An error has occurred while serving metrics:\n\n"
            "1 error(s) occurred:\n"
            "* metric ssl_prober has 1 label names, but 2 label values were given\n");
}

// Emits one gauge whose value counts the gatherings.
class CountingCollector : public metrics::Collector {
 public:
  explicit CountingCollector(std::shared_ptr<const metrics::Desc> desc) : desc_(std::move(desc)) {}
  void Describe(metrics::DescSink&) const override {}
  void Collect(metrics::SampleSink& sink) const override {
    // Incremented before it is sent, so the sample's value is the number of the gathering that
    // produced it, starting at 1.
    sink.Send(metrics::NewConstGauge(desc_, ++collected, {}));
  }
  // Mutable because Collect is const. It is a plain int, which suffices while a test serves its
  // requests one after another.
  mutable int collected = 0;

 private:
  std::shared_ptr<const metrics::Desc> desc_;
};

TEST_F(MetricsHandlerTest, RendersEachFormatAndCompressionOncePerVersion) {
  auto counter = std::make_shared<CountingCollector>(success_);
  ASSERT_TRUE(registry_.Register(counter));
  std::uint64_t version = 7;
  // Captures `version` by reference, so assigning to it later is what the handler sees as changed
  // content.
  const MetricsHandler cached(registry_, [&] { return version; });
  const std::vector<http::HeaderField> gzip = {{"Accept-Encoding", "gzip"}};

  const http::Response first = Serve(cached);
  const http::Response again = Serve(cached);
  EXPECT_EQ(counter->collected, 1);
  // `first` still holds its body, so that memory cannot have been freed and reused: equal
  // addresses do mean a shared buffer.
  EXPECT_EQ(again.Body().data(), first.Body().data()) << "the same bytes, not a copy";
  EXPECT_NE(first.Body().find("ssl_probe_success 1\n"), std::string_view::npos);

  // Same version but another compression, so the lookup misses and gathers a second time. The
  // plain rendering must stay cached beside it, as the next two requests show by leaving the count
  // at 2.
  const http::Response zipped = Serve(cached, gzip);
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Serve(cached).Body().data(), first.Body().data());
  EXPECT_EQ(Serve(cached, gzip).Body().data(), zipped.Body().data());
  EXPECT_EQ(counter->collected, 2);

  // Neither rendering of version 7 matches any more. The plain request makes gathering 3 and drops
  // both old entries, so the gzip request after it needs gathering 4.
  version = 8;
  const http::Response changed = Serve(cached);
  EXPECT_EQ(counter->collected, 3);
  EXPECT_NE(changed.Body().find("ssl_probe_success 3\n"), std::string_view::npos);
  EXPECT_EQ(Serve(cached, gzip).Header("Content-Encoding"), "gzip");
  EXPECT_EQ(counter->collected, 4);
  EXPECT_EQ(first.Body().find("ssl_probe_success 3"), std::string_view::npos)
      << "a body handed out never changes";
}

// Renderings reuse the buffers of bodies no longer sent: each must start empty, and a
// body still held must never be written over.
TEST_F(MetricsHandlerTest, ABodyIsExactlyItsRenderingWhileOthersAreWritten) {
  int rendered = 0;
  const MetricsHandler handler(MetricsHandler::Render([&](std::string& out, metrics::Format) {
    out += Sprintf("rendering %d\n", ++rendered);
    return Status();
  }));
  // Keeping this response keeps its buffer out of the spares, so the loop below must write
  // elsewhere.
  const http::Response held = Serve(handler);
  // Each temporary response dies at the end of its comparison and gives its buffer back for the
  // next pass. Were that buffer not cleared, pass 3 would read "rendering 2" followed by
  // "rendering 3", since the render function appends.
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(Serve(handler).Body(), Sprintf("rendering %d\n", i));
  EXPECT_EQ(held.Body(), "rendering 1\n");
}

}  // namespace
}  // namespace quellmark::service
