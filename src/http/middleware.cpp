/*
 * Hands one shared call state to each middleware in turn.
 */
#include "http/middleware.h"

namespace quellmark::http {

void MiddlewareRequest::Fail(unsigned status) {
  response.status = status;
  response.SetHeader("Content-Type", "text/html");
  response.body = error->message();
}

bool ApplyMiddlewares(std::span<const Middleware> middlewares, const Request& request,
                      Response& response) {
  MiddlewareRequest call{request, response, std::nullopt};
  for (const Middleware& middleware : middlewares) {
    middleware(call);
    // Only error ends the chain: a middleware that merely sets a status still lets the request
    // through.
    if (call.error) return false;
  }
  return true;
}

}  // namespace quellmark::http
