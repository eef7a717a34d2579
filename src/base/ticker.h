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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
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

  // Waits for the pending tick, or for the next one to come due, or for Wake. Throws
  // when the wait is cancelled otherwise.
  boost::asio::awaitable<void> Tick() {
    while (!woken_ && Clock::now() < due_) {
      timer_.expires_at(due_);
      const auto [error] =
          co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error && !woken_) throw boost::system::system_error(error);
    }
    if (woken_) {
      // Out of turn: the schedule stays as it is, and a tick that is due stays pending.
      woken_ = false;
      co_return;
    }
    // The tick taken is `due_`; those that came due since are dropped.
    const Duration late = Clock::now() - due_;
    due_ += period_ * (late / period_ + 1);
  }

  // From now on ticks come `period` apart, counted from the last tick taken (or from
  // when the ticker was made): the next comes due one new period after it, and is
  // pending at once when that time has passed. Call it between waits.
  // REQUIRES: period > 0.
  void SetPeriod(Duration period) {
    due_ += period - period_;
    period_ = period;
  }

  // Starts the schedule afresh: ticks come `period` apart, the first one period from
  // now, and a tick that was pending is dropped. Call it between waits.
  // REQUIRES: period > 0.
  void Restart(Duration period) {
    period_ = period;
    due_ = Clock::now() + period;
  }

  // Makes the current wait of Tick, or else the next call, return at once without
  // taking a tick. Call it from the executor of the coroutine that waits.
  void Wake() {
    woken_ = true;
    timer_.cancel();
  }

 private:
  Timer timer_;
  Duration period_;
  typename Clock::time_point due_;
  bool woken_ = false;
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
