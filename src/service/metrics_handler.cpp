#include "service/metrics_handler.h"

#include "base/gzip.h"
#include "metrics/exposition_format.h"
#include "metrics/metrics_registry.h"
#include "service/content_encoding.h"

namespace quellmark::service {
namespace {

void replyFailure(Response& response, const Error& error) {
  ReplyError(response, 500, "An error has occurred while serving metrics:\n\n" + error.message());
}

}  // namespace

void MetricsHandler::ServeHTTP(const Request& request, Response& response) const {
  const Result<std::vector<metrics::MetricFamily>> families = registry_.Gather();
  if (!families) {
    replyFailure(response, families.error());
    return;
  }
  const metrics::ExpositionFormat format = metrics::NegotiateFormat(request.Header("Accept"));
  std::string body;
  if (Status written = metrics::AppendExposition(body, format.format, *families); !written) {
    replyFailure(response, written.error());
    return;
  }
  if (NegotiateContentCoding(request.HeaderValues("Accept-Encoding")) == ContentCoding::kGzip) {
    Result<std::string> compressed = GzipCompress(body);
    if (!compressed) {
      replyFailure(response, compressed.error());
      return;
    }
    body = *std::move(compressed);
    response.SetHeader("Content-Encoding", "gzip");
  }
  response.status = 200;
  response.SetHeader("Content-Type", format.ContentType());
  response.body = std::move(body);
}

}  // namespace quellmark::service
