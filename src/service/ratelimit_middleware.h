// The middleware that holds requests to the rate of a token bucket.
#ifndef QUELLMARK_SERVICE_RATELIMIT_MIDDLEWARE_H_
#define QUELLMARK_SERVICE_RATELIMIT_MIDDLEWARE_H_

#include <memory>

#include "service/middleware.h"

namespace quellmark::service {

class RateLimiter;

// Takes one token of `limiter` per request; a request that finds the bucket empty
// is answered 429 with the body "rate limited". The middleware shares ownership of
// the limiter.
Middleware Ratelimit(std::shared_ptr<RateLimiter> limiter);

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_RATELIMIT_MIDDLEWARE_H_
