#include "base/ticker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace quellmark {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

// Time that passes only when a task or a wait makes it pass, so that a schedule of
// minutes runs in no time and to the nanosecond.
struct FakeClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<FakeClock>;
  static constexpr bool is_steady = true;
  static time_point now() { return current; }
  static inline time_point current{};
};

// A timer whose wait moves the clock to the expiry and completes.
class FakeTimer {
 public:
  using clock_type = FakeClock;
  explicit FakeTimer(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void expires_at(FakeClock::time_point expiry) { expiry_ = expiry; }
  void cancel() {}

  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          FakeClock::current = std::max(FakeClock::current, expiry_);
          asio::post(executor_, [handler = std::move(handler)]() mutable {
            std::move(handler)(boost::system::error_code{});
          });
        },
        token);
  }

 private:
  asio::any_io_executor executor_;
  FakeClock::time_point expiry_;
};

struct Run {
  seconds start;
  seconds end;
};

seconds sinceZero(FakeClock::time_point when) {
  return std::chrono::duration_cast<seconds>(when.time_since_epoch());
}

// Runs tasks that take `durations` one after another on a 60-second ticker and
// returns when each ran.
std::vector<Run> runTasks(const std::vector<seconds>& durations) {
  FakeClock::current = {};
  asio::io_context io;
  std::vector<Run> runs;
  auto task = [&]() -> asio::awaitable<void> {
    const seconds start = sinceZero(FakeClock::now());
    FakeClock::current += durations[runs.size()];
    runs.push_back({start, sinceZero(FakeClock::now())});
    if (runs.size() == durations.size()) io.stop();
    co_return;
  };
  asio::co_spawn(io, RunPeriodically(FakeTimer(io.get_executor()), seconds(60), task),
                 asio::detached);
  io.run();
  return runs;
}

std::vector<seconds> starts(const std::vector<Run>& runs) {
  std::vector<seconds> result;
  for (const Run& run : runs) result.push_back(run.start);
  return result;
}

TEST(RunPeriodicallyTest, TicksStartWhenTheFirstRunHasEnded) {
  const auto runs = runTasks({seconds(5), seconds(1), seconds(1)});
  EXPECT_EQ(starts(runs), (std::vector<seconds>{seconds(0), seconds(65), seconds(125)}));
}

TEST(RunPeriodicallyTest, SlowRunIsFollowedAtOnceAndMissedTicksAreDropped) {
  // The ticks come due at 65, 125, 185, ... After the run from 65 to 195 the tick of
  // 125 is pending and 185 is dropped: the next run starts at once, the one after it
  // at 245 on the original schedule. After the run from 245 to 495, likewise 495 and
  // then 545.
  const auto runs =
      runTasks({seconds(5), seconds(130), seconds(1), seconds(250), seconds(1), seconds(1)});
  EXPECT_EQ(starts(runs), (std::vector<seconds>{seconds(0), seconds(65), seconds(195), seconds(245),
                                                seconds(495), seconds(545)}));
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_GE(runs[i].start, runs[i - 1].end) << "run " << i << " overlaps the one before";
  }
}

// Runs `script` on a 60-second ticker made at time zero and returns the times at
// which it said a tick was taken.
std::vector<seconds> ticksTaken(
    const std::function<asio::awaitable<void>(BasicTicker<FakeTimer>&, std::function<void()>)>&
        script) {
  FakeClock::current = {};
  asio::io_context io;
  std::vector<seconds> ticks;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        BasicTicker<FakeTimer> ticker(FakeTimer(io.get_executor()), seconds(60));
        co_await script(ticker, [&ticks] { ticks.push_back(sinceZero(FakeClock::now())); });
      },
      asio::detached);
  io.run();
  return ticks;
}

TEST(TickerTest, AWakeEndsOneWaitOutOfTurnAndLeavesTheScheduleAlone) {
  const auto ticks = ticksTaken([](BasicTicker<FakeTimer>& ticker,
                                 std::function<void()> tick) -> asio::awaitable<void> {
    FakeClock::current += seconds(10);
    ticker.Wake();
    co_await ticker.Tick();  // at once
    tick();
    co_await ticker.Tick();  // the first tick, on schedule
    tick();
    FakeClock::current += seconds(70);  // the tick of 120 comes due meanwhile
    ticker.Wake();
    co_await ticker.Tick();  // out of turn: the due tick stays pending
    tick();
    co_await ticker.Tick();  // the pending tick, at once
    tick();
    co_await ticker.Tick();
    tick();
  });
  EXPECT_EQ(ticks, (std::vector<seconds>{seconds(10), seconds(60), seconds(130), seconds(130),
                                         seconds(180)}));
}

TEST(TickerTest, ANewPeriodCountsFromTheLastTickTaken) {
  const auto ticks = ticksTaken([](BasicTicker<FakeTimer>& ticker,
                                 std::function<void()> tick) -> asio::awaitable<void> {
    co_await ticker.Tick();
    tick();
    ticker.SetPeriod(seconds(2));  // shorter: due 2 s after the tick of 60
    co_await ticker.Tick();
    tick();
    FakeClock::current += seconds(10);  // a sweep of 10 s
    ticker.SetPeriod(seconds(5));       // due at 67, passed: pending, and 72 dropped
    co_await ticker.Tick();
    tick();
    co_await ticker.Tick();
    tick();
    ticker.SetPeriod(seconds(60));  // longer: due 60 s after the tick of 77
    co_await ticker.Tick();
    tick();
  });
  EXPECT_EQ(ticks, (std::vector<seconds>{seconds(60), seconds(62), seconds(72), seconds(77),
                                         seconds(137)}));
}

TEST(TickerTest, ARestartCountsFromNowAndDropsThePendingTick) {
  const auto ticks = ticksTaken([](BasicTicker<FakeTimer>& ticker,
                                 std::function<void()> tick) -> asio::awaitable<void> {
    FakeClock::current += seconds(4);
    ticker.Wake();
    co_await ticker.Tick();  // out of turn, at 4
    tick();
    FakeClock::current += seconds(1);  // a sweep of 1 s
    // A shorter period counted from the start would be due at 3, passed: SetPeriod
    // would make the next tick pending at once. A restart counts from 5.
    ticker.Restart(seconds(3));
    co_await ticker.Tick();
    tick();
    FakeClock::current += seconds(10);  // the ticks of 11 and 14 come due meanwhile
    ticker.Restart(seconds(5));
    co_await ticker.Tick();
    tick();
    co_await ticker.Tick();
    tick();
  });
  EXPECT_EQ(ticks, (std::vector<seconds>{seconds(4), seconds(8), seconds(23), seconds(28)}));
}

}  // namespace
}  // namespace quellmark
