// A periodic ticker that keeps at most one tick pending, and the loop that runs a
// task on its ticks.
//
// Ticks come due on a fixed schedule, one period apart from when the ticker was made.
// A tick that comes due while nobody waits stays pending and is taken at once by the
// next wait; further ticks that come due meanwhile are dropped, so a task slower than
// the period runs again as soon as it ends, never twice in a row for ticks it missed,
// and the schedule itself never drifts.
#ifndef QUELLMARK_BASE_TICKER_H_
#define QUELLMARK_BASE_TICKER_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

namespace quellmark {

// `Timer` is an Asio waitable timer, or a stand-in with the same `clock_type`,
// `expires_at` and `async_wait`. Not thread-safe: one coroutine waits on it.
template <typename Timer>
class BasicTicker {
 public:
  using Clock = typename Timer::clock_type;
  using Duration = typename Clock::duration;

  // The first tick comes due one period from now. REQUIRES: period > 0.
  BasicTicker(Timer timer, Duration period)
      : timer_(std::move(timer)), period_(period), due_(Clock::now() + period) {}

  // Waits for the pending tick, or for the next one to come due. Throws when the wait
  // is cancelled.
  boost::asio::awaitable<void> Tick() {
    if (Clock::now() < due_) {
      timer_.expires_at(due_);
      co_await timer_.async_wait(boost::asio::use_awaitable);
    }
    // The tick taken is `due_`; those that came due since are dropped.
    const Duration late = Clock::now() - due_;
    due_ += period_ * (late / period_ + 1);
  }

 private:
  Timer timer_;
  Duration period_;
  typename Clock::time_point due_;
};

using Ticker = BasicTicker<boost::asio::steady_timer>;

// Runs `task` at once; when it has ended, starts a ticker of `period` on `timer` and
// runs `task` again on every tick, for ever. Runs never overlap.
template <typename Timer>
boost::asio::awaitable<void> RunPeriodically(Timer timer,
                                             typename Timer::clock_type::duration period,
                                             std::function<boost::asio::awaitable<void>()> task) {
  co_await task();
  BasicTicker<Timer> ticker(std::move(timer), period);
  for (;;) {
    co_await ticker.Tick();
    co_await task();
  }
}

}  // namespace quellmark

#endif  // QUELLMARK_BASE_TICKER_H_
