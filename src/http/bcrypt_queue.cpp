#include "http/bcrypt_queue.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// As in src/probe/tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::http {

namespace asio = boost::asio;

namespace {

// Carries a check's result from its thread to the coroutine that waits for it. One
// place of buffer: the result may come before the coroutine has begun to wait.
using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

}  // namespace

std::string BcryptClientKey(std::string_view address) {
  boost::system::error_code error;
  const asio::ip::address parsed = asio::ip::make_address(address, error);
  if (error) return std::string(address);
  if (parsed.is_v4()) return parsed.to_string();
  const asio::ip::address_v6 v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

struct BcryptQueue::Job {
  enum class State { kQueued, kRunning, kDone, kWithdrawn };

  std::string client;
  std::function<bool()> check;
  State state = State::kQueued;
  bool passed = false;  // once kDone
  // Where the result goes; null once the waiter has stopped waiting, which it may do
  // while the check runs, so the thread that ran it must not touch the channel then.
  ResultChannel* result = nullptr;
};

// Withdraws a job when the coroutine that waits for it ends, however it ends: its
// wait cancelled, or its frame destroyed with the loop it was suspended on.
class BcryptQueue::Ticket {
 public:
  Ticket(BcryptQueue& queue, std::shared_ptr<Job> job) : queue_(queue), job_(std::move(job)) {}
  ~Ticket() { queue_.withdraw(*job_); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

 private:
  BcryptQueue& queue_;
  std::shared_ptr<Job> job_;
};

BcryptQueue::BcryptQueue(Limits limits) : limits_(limits) {
  threads_.reserve(limits_.threads);
  for (std::size_t i = 0; i < limits_.threads; ++i) threads_.emplace_back([this] { work(); });
}

BcryptQueue::~BcryptQueue() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::size_t BcryptQueue::Pending() {
  const std::lock_guard lock(mu_);
  return pending_;
}

asio::awaitable<std::expected<bool, BcryptQueue::Refusal>> BcryptQueue::Run(
    std::string client, std::function<bool()> check) {
  // Destroyed after the ticket, which withdraws the job and so ends any use of it.
  ResultChannel result(co_await asio::this_coro::executor, 1);
  auto job = submit(std::move(client), std::move(check));
  if (!job) co_return std::unexpected(job.error());
  const Ticket ticket(*this, *job);
  bool ended = false;
  {
    const std::lock_guard lock(mu_);
    // A thread may have taken the job and ended it already; its result stays put.
    ended = (*job)->state == Job::State::kDone;
    if (!ended) (*job)->result = &result;
  }
  if (ended) co_return (*job)->passed;
  auto [error, passed] = co_await result.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(Refusal::kWithdrawn);
  co_return passed;
}

std::expected<std::shared_ptr<BcryptQueue::Job>, BcryptQueue::Refusal> BcryptQueue::submit(
    std::string client, std::function<bool()> check) {
  const std::lock_guard lock(mu_);
  const auto of_client = pending_by_client_.find(client);
  if (of_client != pending_by_client_.end() && of_client->second >= limits_.per_client) {
    return std::unexpected(Refusal::kClientBusy);
  }
  if (pending_ >= limits_.in_all) return std::unexpected(Refusal::kFull);
  ++pending_;
  ++pending_by_client_[client];
  auto job = std::make_shared<Job>();
  job->client = std::move(client);
  job->check = std::move(check);
  queue_.push_back(job);
  queued_.notify_one();
  return job;
}

void BcryptQueue::withdraw(Job& job) {
  const std::lock_guard lock(mu_);
  job.result = nullptr;
  if (job.state != Job::State::kQueued) return;  // running ends unheard, or done
  const auto queued = std::ranges::find(queue_, &job, &std::shared_ptr<Job>::get);
  if (queued != queue_.end()) queue_.erase(queued);
  job.state = Job::State::kWithdrawn;
  release(job.client);
}

void BcryptQueue::release(const std::string& client) {
  --pending_;
  const auto of_client = pending_by_client_.find(client);
  if (--of_client->second == 0) pending_by_client_.erase(of_client);
}

void BcryptQueue::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    const std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    job->state = Job::State::kRunning;
    lock.unlock();
    bool passed = false;
    try {
      passed = job->check();
    } catch (const std::exception&) {
      // Out of memory for crypt's state, say: a check that cannot run has not passed.
    }
    lock.lock();
    job->state = Job::State::kDone;
    job->passed = passed;
    release(job->client);
    // The channel completes the waiter's receive on the waiter's own executor, never
    // on this thread.
    if (job->result != nullptr) (void)job->result->try_send(boost::system::error_code(), passed);
  }
}

}  // namespace quellmark::http
