#include "service/metrics_handler.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/gzip.h"
#include "http/content_encoding.h"
#include "metrics/metrics_registry.h"

namespace quellmark::service {
namespace {

void replyFailure(http::Response& response, const Error& error) {
  http::ReplyError(response, 500,
                   "An error has occurred while serving metrics:\n\n" + error.message());
}

// Rendering buffers given back once no reply sends them, for the next rendering to write
// into. A body of megabytes written into fresh memory takes a page fault for every 4 KiB,
// and on the virtual machines measured that was most of a large rendering (20 of 24 ms
// for 2.6 MB); a buffer used before has its pages. Safe from any thread.
class SpareBuffers : public std::enable_shared_from_this<SpareBuffers> {
 public:
  // An empty buffer, with the room of an earlier one when there is one.
  std::string Take() {
    const std::lock_guard lock(mu_);
    if (spare_.empty()) return {};
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  // `bytes` as a body whose buffer comes back here when the last holder lets it go.
  std::shared_ptr<const BytePieces> Body(std::string bytes) {
    std::shared_ptr<const std::string> owned(new std::string(std::move(bytes)),
                                             [spares = weak_from_this()](std::string* buffer) {
                                               if (const auto alive = spares.lock())
                                                 alive->give(std::move(*buffer));
                                               delete buffer;
                                             });
    auto body = std::make_shared<BytePieces>();
    body->Append(*owned);
    body->Keep(std::move(owned));
    return body;
  }

 private:
  // Two: the rendering a cache still holds while the next one is written, and one more.
  static constexpr std::size_t kMaxSpare = 2;

  void give(std::string buffer) {
    buffer.clear();
    const std::lock_guard lock(mu_);
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(buffer));
  }

  std::mutex mu_;
  std::vector<std::string> spare_;  // guarded by mu_
};

}  // namespace

MetricsHandler::MetricsHandler(Assemble assemble, std::function<std::uint64_t()> version)
    : assemble_(std::move(assemble)), version_(std::move(version)) {
  if (version_) cache_ = std::make_shared<Cache>();
}

MetricsHandler::MetricsHandler(Render render, std::function<std::uint64_t()> version)
    : MetricsHandler(
          [render = std::move(render), spares = std::make_shared<SpareBuffers>()](
              metrics::Format format) -> Result<std::shared_ptr<const BytePieces>> {
            std::string body = spares->Take();
            if (Status written = render(body, format); !written) {
              return std::unexpected(written.error());
            }
            return spares->Body(std::move(body));
          },
          std::move(version)) {}

MetricsHandler::MetricsHandler(const metrics::MetricsRegistry& registry,
                               std::function<std::uint64_t()> version)
    : MetricsHandler(Render([&registry](std::string& out, metrics::Format format) -> Status {
                       const Result<std::vector<metrics::MetricFamily>> families =
                           registry.Gather();
                       if (!families) return std::unexpected(families.error());
                       return metrics::AppendExposition(out, format, *families);
                     }),
                     std::move(version)) {}

void MetricsHandler::ServeHTTP(const http::Request& request, http::Response& response) const {
  const metrics::ExpositionFormat format = metrics::NegotiateFormat(request.Header("Accept"));
  std::string content_type = format.ContentType();
  const bool gzip = http::NegotiateContentCoding(request.HeaderValues("Accept-Encoding")) ==
                    http::ContentCoding::kGzip;
  const auto reply = [&](std::shared_ptr<const BytePieces> body) {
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

  Result<std::shared_ptr<const BytePieces>> body = assemble_(format.format);
  if (!body) {
    replyFailure(response, body.error());
    return;
  }
  if (gzip) {
    const std::vector<std::string_view>& pieces = (*body)->pieces();
    Result<std::string> compressed =
        pieces.size() == 1 ? GzipCompress(pieces.front()) : GzipCompress((*body)->Joined());
    if (!compressed) {
      replyFailure(response, compressed.error());
      return;
    }
    body = std::make_shared<const BytePieces>(*std::move(compressed));
  }
  if (version_) {
    const std::lock_guard lock(cache_->mu);
    auto& renderings = cache_->renderings;
    std::erase_if(renderings, [&](const Rendering& r) {
      return r.version != version || (r.gzip == gzip && r.content_type == content_type);
    });
    renderings.push_back({version, content_type, gzip, *body});
  }
  reply(*std::move(body));
}

}  // namespace quellmark::service
