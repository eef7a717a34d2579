/*
 * Tries to take one token per request, and fails the request with the limiter's error when none is
 * left.
 */
#include "service/ratelimit_middleware.h"

#include "service/rate_limiter.h"

namespace quellmark::service {

Middleware Ratelimit(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](MiddlewareRequest& request) {
    if (auto taken = limiter->Get(); !taken) {
      request.error = std::move(taken.error());
      request.Fail(429);
    }
  };
}

}  // namespace quellmark::service
