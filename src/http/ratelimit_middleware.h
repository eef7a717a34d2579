// The middleware that holds requests to the rate of a token bucket.
#ifndef QUELLMARK_HTTP_RATELIMIT_MIDDLEWARE_H_
#define QUELLMARK_HTTP_RATELIMIT_MIDDLEWARE_H_

#include <memory>

#include "http/middleware.h"

namespace quellmark::http {

class RateLimiter;

// Takes one token of `limiter` per request; a request that finds the bucket empty
// is answered 429 with the body "rate limited". The middleware shares ownership of
// the limiter.
Middleware Ratelimit(std::shared_ptr<RateLimiter> limiter);

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_RATELIMIT_MIDDLEWARE_H_
