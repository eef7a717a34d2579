#include "http/bcrypt_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

// As in src/probe/tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::http {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<bool, BcryptQueue::Refusal>;
using namespace std::chrono_literals;

TEST(BcryptClientKeyTest, CountsAnIPv6ClientByItsPrefix) {
  struct Case {
    std::string_view address;
    std::string_view want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.2", "127.0.0.2"},  // an IPv4 client of a listener on both versions
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(BcryptClientKey(c.address), c.want) << c.address;
}

// A queue of one thread, with room for two checks of a client and three in all, fed by
// checks that hold their thread until the test lets them go. The loop that waits for
// them runs on a thread of its own, as a connection's loop would.
class BcryptQueueTest : public testing::Test {
 protected:
  ~BcryptQueueTest() override {
    Release();
    work_.reset();
    runner_.join();
  }

  // A check that holds its thread until Release, then gives `result`.
  std::function<bool()> Held(bool result) {
    return [this, result] {
      ++started_;
      std::unique_lock lock(mu_);
      released_cv_.wait(lock, [&] { return released_; });
      return result;
    };
  }
  // A check that notes that it ran and gives `result` at once.
  std::function<bool()> Counted(bool result) {
    return [this, result] {
      ++counted_runs_;
      return result;
    };
  }
  void Release() {
    {
      const std::lock_guard lock(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  // Waits (bounded) until `count` held checks have started.
  void AwaitStarted(int count) {
    for (int i = 0; i < 1000 && started_ < count; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(started_, count);
  }

  // Waits for `client`'s check on the loop; `cancel`, when given, cancels the wait.
  std::future<Outcome> Start(std::string client, std::function<bool()> check,
                             asio::cancellation_signal* cancel = nullptr) {
    auto run = queue_.Run(std::move(client), std::move(check));
    if (cancel == nullptr) return asio::co_spawn(loop_, std::move(run), asio::use_future);
    return asio::co_spawn(loop_, std::move(run),
                          asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
  }
  // The outcome, or none when it has not come within a moment.
  static std::optional<Outcome> Soon(std::future<Outcome>& outcome) {
    if (outcome.wait_for(2s) != std::future_status::ready) return std::nullopt;
    return outcome.get();
  }
  void Cancel(asio::cancellation_signal& cancel) {
    asio::post(loop_, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  }

  BcryptQueue queue_{{.threads = 1, .per_client = 2, .in_all = 3}};
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
  std::thread runner_{[this] { loop_.run(); }};

  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;  // guarded by mu_
  std::atomic<int> started_ = 0;
  std::atomic<int> counted_runs_ = 0;
};

TEST_F(BcryptQueueTest, GivesEachCheckItsResultInTurn) {
  auto first = Start("a", Held(true));
  auto second = Start("b", Counted(false));
  AwaitStarted(1);
  EXPECT_EQ(counted_runs_, 0);  // one thread: the second waits for the first
  Release();
  EXPECT_EQ(Soon(first), Outcome(true));
  EXPECT_EQ(Soon(second), Outcome(false));
  EXPECT_EQ(queue_.Pending(), 0u);
}

TEST_F(BcryptQueueTest, RefusesAClientOverItsBoundAndEveryoneOverTheWhole) {
  auto a1 = Start("a", Held(false));
  auto a2 = Start("a", Counted(false));
  AwaitStarted(1);
  auto a3 = Start("a", Counted(false));
  EXPECT_EQ(Soon(a3), Outcome(std::unexpected(BcryptQueue::Refusal::kClientBusy)));
  auto b1 = Start("b", Counted(true));
  auto c1 = Start("c", Counted(true));
  EXPECT_EQ(Soon(c1), Outcome(std::unexpected(BcryptQueue::Refusal::kFull)));
  EXPECT_EQ(queue_.Pending(), 3u);

  Release();
  EXPECT_EQ(Soon(a1), Outcome(false));
  EXPECT_EQ(Soon(a2), Outcome(false));
  EXPECT_EQ(Soon(b1), Outcome(true));
  // The bounds count what is pending now, not what came before.
  auto a4 = Start("a", Counted(true));
  EXPECT_EQ(Soon(a4), Outcome(true));
  EXPECT_EQ(counted_runs_, 3);
}

TEST_F(BcryptQueueTest, AQueuedCheckWhoseWaitIsCancelledNeverRuns) {
  auto running = Start("a", Held(true));
  AwaitStarted(1);
  asio::cancellation_signal cancel;
  auto queued = Start("b", Counted(true), &cancel);
  Cancel(cancel);
  // At once, while the thread is still busy with the first.
  EXPECT_EQ(Soon(queued), Outcome(std::unexpected(BcryptQueue::Refusal::kWithdrawn)));
  EXPECT_EQ(queue_.Pending(), 1u);
  // Its place is free again for its client.
  auto again = Start("b", Counted(false));
  Release();
  EXPECT_EQ(Soon(running), Outcome(true));
  EXPECT_EQ(Soon(again), Outcome(false));
  EXPECT_EQ(counted_runs_, 1);
}

TEST_F(BcryptQueueTest, ARunningCheckWhoseWaitIsCancelledEndsUnheard) {
  asio::cancellation_signal cancel;
  auto running = Start("a", Held(true), &cancel);
  AwaitStarted(1);
  Cancel(cancel);
  EXPECT_EQ(Soon(running), Outcome(std::unexpected(BcryptQueue::Refusal::kWithdrawn)));
  // The thread is still busy with it, so it still counts.
  EXPECT_EQ(queue_.Pending(), 1u);
  Release();
  auto next = Start("a", Counted(true));
  EXPECT_EQ(Soon(next), Outcome(true));
  EXPECT_EQ(queue_.Pending(), 0u);
}

TEST_F(BcryptQueueTest, ACheckWhoseWaiterIsDestroyedWithItsLoopNeverRuns) {
  auto running = Start("a", Held(true));
  AwaitStarted(1);
  {
    // A loop that stops with a request still waiting, as the process's loops do at
    // exit: destroying it destroys the waiting coroutine.
    asio::io_context ending;
    asio::co_spawn(ending, queue_.Run("b", Counted(true)), asio::detached);
    ending.poll();
    EXPECT_EQ(queue_.Pending(), 2u);
  }
  EXPECT_EQ(queue_.Pending(), 1u);
  Release();
  EXPECT_EQ(Soon(running), Outcome(true));
  EXPECT_EQ(queue_.Pending(), 0u);
  EXPECT_EQ(counted_runs_, 0);
}

}  // namespace
}  // namespace quellmark::http
