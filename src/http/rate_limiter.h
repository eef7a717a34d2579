// The token bucket that limits incoming requests: it starts full, each request takes
// one token, and a refill task adds one token per interval up to the bucket's size.
//
// Thread-safe: Get and AddToken may be called from any number of threads at once;
// each is one atomic update, and neither ever waits.
#ifndef QUELLMARK_HTTP_RATE_LIMITER_H_
#define QUELLMARK_HTTP_RATE_LIMITER_H_

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace quellmark::http {

class RateLimiter : public std::enable_shared_from_this<RateLimiter> {
 public:
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token; fails with "rate limited" when the bucket is empty.
  Status Get();

  // One tick of the refill: adds a token, or drops it and returns false when the
  // bucket is full. The refill task calls it once per interval; tests call it to
  // stand in for the clock.
  bool AddToken();

  // Starts the refill task on `executor`: one AddToken per interval, the first one
  // interval after the limiter was made, for as long as the executor's context runs.
  // The task shares ownership of the limiter. Call it once.
  void StartRefill(const boost::asio::any_io_executor& executor);

 private:
  friend Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                             std::int64_t size);
  friend std::shared_ptr<RateLimiter> NewBurstLimiter(std::chrono::nanoseconds interval,
                                                      std::int64_t burst);
  RateLimiter(std::chrono::nanoseconds interval, std::int64_t size);

  boost::asio::awaitable<void> refill();

  const std::int64_t size_;
  const std::chrono::nanoseconds interval_;
  // Ticks fall on this time plus whole intervals, however late the refill starts.
  const std::chrono::steady_clock::time_point created_;
  std::atomic<std::int64_t> tokens_;  // between 0 and size_
};

// A full bucket of `size` tokens refilled every `interval`. Fails with "limit must
// be greater than zero" for a size below 1, else with "invalid limit" for an
// interval that is not positive. The refill does not run until StartRefill.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                    std::int64_t size);

// The web configuration's rate_limit: a full bucket of `burst` tokens refilled every
// `interval`, which must be positive. A burst below 1 makes a bucket that never holds
// a token, so that every request is refused, as the format's reference does.
std::shared_ptr<RateLimiter> NewBurstLimiter(std::chrono::nanoseconds interval, std::int64_t burst);

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_RATE_LIMITER_H_
