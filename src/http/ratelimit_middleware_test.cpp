/*
 * Sends two requests through one middleware over a one-token bucket: the first passes untouched,
 * the second is rejected.
 */
#include "http/ratelimit_middleware.h"

#include <gtest/gtest.h>

#include <chrono>

#include "http/rate_limiter.h"

namespace quellmark::http {
namespace {

TEST(RatelimitTest, AnEmptyBucketAnswers429WithoutALineEnd) {
  // StartRefill is not called, so the single token, once taken, does not come back during the
  // test.
  auto limiter = NewRateLimiter(std::chrono::hours(1), 1);
  ASSERT_TRUE(limiter);
  const Middleware middleware = Ratelimit(*limiter);
  const Request request;

  Response passed;
  MiddlewareRequest first{request, passed, std::nullopt};
  middleware(first);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(passed.status, 200u);
  EXPECT_TRUE(passed.headers.empty());

  // A fresh response, so the header count below covers the second call alone.
  Response limited;
  MiddlewareRequest second{request, limited, std::nullopt};
  middleware(second);
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->message(), "rate limited");
  EXPECT_EQ(limited.status, 429u);
  ASSERT_EQ(limited.headers.size(), 1u);
  EXPECT_EQ(limited.Header("Content-Type"), "text/html");
  EXPECT_EQ(limited.body, "rate limited");
}

}  // namespace
}  // namespace quellmark::http
