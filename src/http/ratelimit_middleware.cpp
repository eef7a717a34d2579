/*
 * Turns the limiter's failed Get into a rejection that ends the middleware chain.
 */
#include "http/ratelimit_middleware.h"

#include "http/rate_limiter.h"

namespace quellmark::http {

Middleware Ratelimit(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](MiddlewareRequest& request) {
    if (auto taken = limiter->Get(); !taken) {
      // Must precede Fail, which reads error.
      request.error = std::move(taken.error());
      request.Fail(429);
    }
  };
}

}  // namespace quellmark::http
