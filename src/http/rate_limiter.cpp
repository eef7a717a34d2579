#include "http/rate_limiter.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmark::http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// An interval may span centuries, more than a clock reading can take without
// overflowing; such a tick simply never comes.
Clock::time_point later(Clock::time_point time, Clock::duration step) {
  if (time.time_since_epoch() > Clock::duration::max() - step) return Clock::time_point::max();
  return time + step;
}

}  // namespace

RateLimiter::RateLimiter(std::chrono::nanoseconds interval, std::int64_t size)
    : size_(size), interval_(interval), created_(Clock::now()), tokens_(size) {}

Status RateLimiter::Get() {
  std::int64_t tokens = tokens_.load(std::memory_order_relaxed);
  while (tokens > 0) {
    if (tokens_.compare_exchange_weak(tokens, tokens - 1, std::memory_order_relaxed)) return {};
  }
  return Fail("rate limited");
}

bool RateLimiter::AddToken() {
  std::int64_t tokens = tokens_.load(std::memory_order_relaxed);
  while (tokens < size_) {
    if (tokens_.compare_exchange_weak(tokens, tokens + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void RateLimiter::StartRefill(const asio::any_io_executor& executor) {
  asio::co_spawn(
      executor, [self = shared_from_this()] { return self->refill(); }, asio::detached);
}

asio::awaitable<void> RateLimiter::refill() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point tick = later(created_, interval_);
  for (;;) {
    timer.expires_at(tick);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    AddToken();
    tick = later(tick, interval_);
    // A loop that stalled owes one token for the whole stall, not one per tick it
    // missed: catching up would hand out a burst the interval is there to prevent.
    if (const Clock::time_point now = Clock::now(); tick <= now) {
      tick += ((now - tick) / interval_ + 1) * interval_;
    }
  }
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                    std::int64_t size) {
  if (size <= 0) return Fail("limit must be greater than zero");
  if (interval <= std::chrono::nanoseconds::zero()) return Fail("invalid limit");
  return std::shared_ptr<RateLimiter>(new RateLimiter(interval, size));
}

std::shared_ptr<RateLimiter> NewBurstLimiter(std::chrono::nanoseconds interval,
                                             std::int64_t burst) {
  return std::shared_ptr<RateLimiter>(new RateLimiter(interval, std::max<std::int64_t>(burst, 0)));
}

}  // namespace quellmark::http
