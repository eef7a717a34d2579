#include "http/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

namespace quellmark::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<RateLimiter> newLimiter(std::chrono::nanoseconds interval, std::int64_t size) {
  auto limiter = NewRateLimiter(interval, size);
  EXPECT_TRUE(limiter) << limiter.error().message();
  return *limiter;
}

// Takes tokens until the bucket refuses one; returns how many it gave.
int drain(RateLimiter& limiter) {
  int taken = 0;
  while (limiter.Get()) ++taken;
  return taken;
}

// The web configuration's burst of 0 (or below) refuses every request, refills or not.
TEST(NewBurstLimiterTest, ABurstBelowOneNeverHoldsAToken) {
  for (const std::int64_t burst : {0, -2}) {
    const auto limiter = NewBurstLimiter(1s, burst);
    EXPECT_EQ(drain(*limiter), 0) << burst;
    EXPECT_FALSE(limiter->AddToken()) << burst;
    EXPECT_EQ(drain(*limiter), 0) << burst;
  }
  const auto limiter = NewBurstLimiter(1s, 3);
  EXPECT_EQ(drain(*limiter), 3);
  EXPECT_TRUE(limiter->AddToken());
  EXPECT_EQ(drain(*limiter), 1);
}

TEST(NewRateLimiterTest, RefusesASizeOrIntervalBelowOne) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::int64_t size;
    std::string_view error;
  };
  const Case cases[] = {
      {1s, 0, "limit must be greater than zero"},
      {1s, -3, "limit must be greater than zero"},
      {0s, 1, "invalid limit"},
      {-1ns, 1, "invalid limit"},
      {0s, 0, "limit must be greater than zero"},  // the size is judged first
  };
  for (const Case& c : cases) {
    const auto limiter = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(limiter) << c.interval.count() << "ns, size " << c.size;
    EXPECT_EQ(limiter.error().message(), c.error) << c.interval.count() << "ns, size " << c.size;
  }
}

TEST(RateLimiterTest, StartsFullAndNeverHoldsMoreThanItsSize) {
  const auto limiter = newLimiter(1h, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter->Get()) << i;
  const Status fourth = limiter->Get();
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().message(), "rate limited");

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter->AddToken()) << i;
  EXPECT_FALSE(limiter->AddToken());
  EXPECT_EQ(drain(*limiter), 3);
}

TEST(RateLimiterTest, ConcurrentTakersAndARefillNeitherLoseNorDuplicateTokens) {
  // Large enough that the takers mostly find tokens and contend for them.
  constexpr std::int64_t kSize = 1000000;
  constexpr int kTakers = 4;
  const auto limiter = newLimiter(1h, kSize);
  std::atomic<std::int64_t> taken{0};
  std::int64_t added = 0;         // read after the join
  std::latch ready(kTakers + 1);  // all start at once, so that they collide
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kTakers; ++t) {
      threads.emplace_back([&] {
        ready.arrive_and_wait();
        std::int64_t mine = 0;
        for (int i = 0; i < 300000; ++i) mine += limiter->Get() ? 1 : 0;
        taken += mine;
      });
    }
    threads.emplace_back([&] {
      ready.arrive_and_wait();
      for (int i = 0; i < 600000; ++i) added += limiter->AddToken() ? 1 : 0;
    });
  }
  const std::int64_t left = drain(*limiter);
  EXPECT_LE(left, kSize);
  EXPECT_EQ(taken + left, kSize + added);
}

// Runs the refill on an event loop of the test's own.
class RefillTest : public testing::Test {
 protected:
  ~RefillTest() override { context_.stop(); }

  void StartRefill(RateLimiter& limiter) {
    limiter.StartRefill(context_.get_executor());
    loop_ = std::jthread([this] { context_.run(); });
  }

  // Polls for a token for at most `limit`.
  static bool waitForToken(RateLimiter& limiter, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!limiter.Get()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  boost::asio::io_context context_;
  std::jthread loop_;  // joined before the context goes
};

TEST_F(RefillTest, AddsOneTokenPerTickUpToTheSize) {
  const auto start = Clock::now();
  const auto limiter = newLimiter(100ms, 2);
  ASSERT_EQ(drain(*limiter), 2);
  StartRefill(*limiter);
  // Only ticks make tokens now, so the k-th cannot come before k intervals.
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(waitForToken(*limiter, 2s)) << k;
    EXPECT_GE(Clock::now() - start, k * 100ms) << k;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(drain(*limiter), 2);
}

TEST_F(RefillTest, AnIntervalBeyondTheClocksRangeNeverTicks) {
  const auto limiter = newLimiter(std::chrono::nanoseconds::max(), 1);
  ASSERT_EQ(drain(*limiter), 1);
  StartRefill(*limiter);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(limiter->Get());
}

}  // namespace
}  // namespace quellmark::http
