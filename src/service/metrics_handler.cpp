#include "service/metrics_handler.h"

#include <utility>

#include "base/gzip.h"
#include "metrics/metrics_registry.h"
#include "service/content_encoding.h"

namespace quellmark::service {
namespace {

void replyFailure(Response& response, const Error& error) {
  ReplyError(response, 500, "An error has occurred while serving metrics:\n\n" + error.message());
}

}  // namespace

MetricsHandler::MetricsHandler(Render render, std::function<std::uint64_t()> version)
    : render_(std::move(render)), version_(std::move(version)) {
  if (version_) cache_ = std::make_shared<Cache>();
}

MetricsHandler::MetricsHandler(const metrics::MetricsRegistry& registry,
                               std::function<std::uint64_t()> version)
    : MetricsHandler(
          [&registry](std::string& out, metrics::Format format) -> Status {
            const Result<std::vector<metrics::MetricFamily>> families = registry.Gather();
            if (!families) return std::unexpected(families.error());
            return metrics::AppendExposition(out, format, *families);
          },
          std::move(version)) {}

void MetricsHandler::ServeHTTP(const Request& request, Response& response) const {
  const metrics::ExpositionFormat format = metrics::NegotiateFormat(request.Header("Accept"));
  std::string content_type = format.ContentType();
  const bool gzip =
      NegotiateContentCoding(request.HeaderValues("Accept-Encoding")) == ContentCoding::kGzip;
  const auto reply = [&](std::shared_ptr<const std::string> body) {
    response.status = 200;
    if (gzip) response.SetHeader("Content-Encoding", "gzip");
    response.SetHeader("Content-Type", std::move(content_type));
    response.shared_body = std::move(body);
  };

  std::uint64_t version = 0;
  if (version_) {
    version = version_();
    const std::lock_guard lock(cache_->mu);
    for (const Rendering& rendering : cache_->renderings) {
      if (rendering.version == version && rendering.gzip == gzip &&
          rendering.content_type == content_type) {
        reply(rendering.body);
        return;
      }
    }
  }

  std::string body;
  if (Status written = render_(body, format.format); !written) {
    replyFailure(response, written.error());
    return;
  }
  if (gzip) {
    Result<std::string> compressed = GzipCompress(body);
    if (!compressed) {
      replyFailure(response, compressed.error());
      return;
    }
    body = *std::move(compressed);
  }
  auto shared = std::make_shared<const std::string>(std::move(body));
  if (version_) {
    const std::lock_guard lock(cache_->mu);
    auto& renderings = cache_->renderings;
    std::erase_if(renderings, [&](const Rendering& r) {
      return r.version != version || (r.gzip == gzip && r.content_type == content_type);
    });
    renderings.push_back({version, content_type, gzip, shared});
  }
  reply(std::move(shared));
}

}  // namespace quellmark::service
