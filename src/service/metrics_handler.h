// The metrics endpoint: the families in the format and compression the scraper asked
// for. A handler told how to see whether its content has changed renders each format
// and compression once per version and answers later scrapes with the same bytes;
// without that, every request renders afresh.
#ifndef QUELLMARK_SERVICE_METRICS_HANDLER_H_
#define QUELLMARK_SERVICE_METRICS_HANDLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/byte_pieces.h"
#include "base/error.h"
#include "http/http_message.h"
#include "metrics/exposition_format.h"

namespace quellmark::metrics {
class MetricsRegistry;
}

namespace quellmark::service {

// Safe to serve any number of requests at once. A registry is borrowed and must
// outlive the handler.
class MetricsHandler {
 public:
  // The exposition in `format`, in pieces that may be shared with the renderer (an
  // assembly of cached renderings); fails as a gathering does.
  using Assemble = std::function<Result<std::shared_ptr<const BytePieces>>(metrics::Format format)>;
  // Appends the exposition in `format` to `out`; fails as a gathering does.
  using Render = std::function<Status(std::string& out, metrics::Format format)>;

  // Serves what `assemble` gives. `version`, when given, must return another number
  // whenever what is assembled may have changed since it last returned it (the metric
  // state's generation); it is read before assembling, so an update during a scrape
  // only costs a later one its reuse.
  explicit MetricsHandler(Assemble assemble, std::function<std::uint64_t()> version = {});
  // Serves what `render` writes.
  explicit MetricsHandler(Render render, std::function<std::uint64_t()> version = {});
  // Serves what `registry` gathers.
  explicit MetricsHandler(const metrics::MetricsRegistry& registry,
                          std::function<std::uint64_t()> version = {});

  // A failed gathering is answered with status 500 and the errors as plain text, and is
  // not logged: the scraper records the failed scrape.
  void ServeHTTP(const http::Request& request, http::Response& response) const;

 private:
  struct Rendering {
    std::uint64_t version;
    std::string content_type;
    bool gzip;
    std::shared_ptr<const BytePieces> body;
  };
  // Shared by the copies of one handler. Holds at most one rendering per format and
  // compression, all of one version.
  struct Cache {
    std::mutex mu;
    std::vector<Rendering> renderings;  // guarded by mu
  };

  Assemble assemble_;
  std::function<std::uint64_t()> version_;  // empty: nothing is cached
  std::shared_ptr<Cache> cache_;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_METRICS_HANDLER_H_
