// Request middleware: functions that see every request before the router does and
// may answer it themselves, so that no handler runs for it.
#ifndef QUELLMARK_HTTP_MIDDLEWARE_H_
#define QUELLMARK_HTTP_MIDDLEWARE_H_

#include <functional>
#include <optional>
#include <span>

#include "base/error.h"
#include "http/http_message.h"

namespace quellmark::http {

// What a middleware gets for one request. Lives only while the middlewares run.
struct MiddlewareRequest {
  const Request& request;
  Response& response;
  // Set by a middleware that rejects the request; no later middleware and no
  // handler runs for it.
  std::optional<quellmark::Error> error;

  // Answers the request with `status`, Content-Type "text/html" and the error's
  // text, with no line end, as the body.
  // REQUIRES: error is set.
  void Fail(unsigned status);
};

// Runs on the connection's strand and must not wait; middlewares run concurrently
// for different requests, so whatever they share must be thread-safe.
using Middleware = std::function<void(MiddlewareRequest&)>;

// Runs `middlewares` in order until one rejects the request. Returns whether the
// request goes on to the router; when it does not, `response` holds the rejection.
bool ApplyMiddlewares(std::span<const Middleware> middlewares, const Request& request,
                      Response& response);

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_MIDDLEWARE_H_
