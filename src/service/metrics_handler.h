// The metrics endpoint: every request gathers afresh and gets the families in the
// format and compression the scraper asked for.
#ifndef QUELLMARK_SERVICE_METRICS_HANDLER_H_
#define QUELLMARK_SERVICE_METRICS_HANDLER_H_

#include "service/http_message.h"

namespace quellmark::metrics {
class MetricsRegistry;
}

namespace quellmark::service {

// Safe to serve any number of requests at once. The registry is borrowed and must
// outlive the handler.
class MetricsHandler {
 public:
  explicit MetricsHandler(const metrics::MetricsRegistry& registry) : registry_(registry) {}

  // A failed gathering is answered with status 500 and the errors as plain text, and is
  // not logged: the scraper records the failed scrape.
  void ServeHTTP(const Request& request, Response& response) const;

 private:
  const metrics::MetricsRegistry& registry_;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_METRICS_HANDLER_H_
