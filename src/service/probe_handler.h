// The on-demand probe endpoint: "/probe?module=M&target=T" probes one target with a
// configured module and folds the outcome into the metric state that the metrics
// endpoint shows, or, in the per-target mode, answers with the outcome's metrics.
#ifndef QUELLMARK_SERVICE_PROBE_HANDLER_H_
#define QUELLMARK_SERVICE_PROBE_HANDLER_H_

#include <boost/asio/awaitable.hpp>

#include "http/http_message.h"

namespace quellmark::service {

// Reads the configuration file afresh, so that an edit reaches the next request, and
// answers 200 with an empty body once a probe has run, whatever its outcome, or a
// plain-text error when the request names no usable module, target or prober. The
// probe's deadline is the module's timeout, else the scraper's from its timeout
// header, else ten seconds; a client that goes away cancels its probe. Any number of
// requests may run at once.
boost::asio::awaitable<void> HandleSSLProbe(const http::Request& request, http::Response& response);

// The same in the per-target mode: the outcome stays out of the metric state, and the
// 200 answer carries the thirteen families of that one probe, in the format and
// compression that the request negotiates as a scrape does. Other answers are the same.
boost::asio::awaitable<void> HandleSSLProbeAlone(const http::Request& request,
                                                 http::Response& response);

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_PROBE_HANDLER_H_
