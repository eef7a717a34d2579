// The queue of password checks that wait for a bcrypt thread, bounded per client and
// in all.
//
// A bcrypt check costs tens of milliseconds of CPU by design, so a few threads run
// them in turn, never an event loop. Whoever can open connections can also fill
// such a queue: a check is therefore withdrawn when its waiter stops waiting (the
// client closed its connection and the request was cancelled), and a client may
// have only so many checks pending (queued or running), all clients together only
// so many more.
#ifndef QUELLMARK_HTTP_BCRYPT_QUEUE_H_
#define QUELLMARK_HTTP_BCRYPT_QUEUE_H_

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quellmark::http {

// Who counts as one client for the bounds of a BcryptQueue, from the text of its IP
// address: an IPv4 address (also one mapped into IPv6) as it is, an IPv6 address by
// its /64 prefix, which one holder gets whole; other text as it is.
std::string BcryptClientKey(std::string_view address);

// Safe to use from any number of threads at once.
class BcryptQueue {
 public:
  struct Limits {
    std::size_t threads = 2;
    std::size_t per_client = 4;  // checks pending for one client
    std::size_t in_all = 64;     // checks pending for every client together
  };

  // Why a check did not give its result.
  enum class Refusal {
    kClientBusy,  // the client already had Limits::per_client checks pending
    kFull,        // every client together had Limits::in_all checks pending
    kWithdrawn,   // the wait was cancelled; the check never ran, or ran unheard
  };

  // Starts the threads. REQUIRES: limits.threads >= 1.
  explicit BcryptQueue(Limits limits);
  // Lets the running checks end and joins the threads. REQUIRES: nobody waits in Run.
  ~BcryptQueue();
  BcryptQueue(const BcryptQueue&) = delete;
  BcryptQueue& operator=(const BcryptQueue&) = delete;

  // Runs `check` on one of the queue's threads, after the checks queued before it,
  // and gives its result; or refuses it at once when `client` (a BcryptClientKey) is
  // over a bound. The caller's event loop goes on meanwhile. When the wait is
  // cancelled, or the coroutine that waits is destroyed, a check still queued is
  // taken out and never runs; one already running ends unheard.
  // REQUIRES: the caller's executor runs one handler at a time (a strand, or a loop
  // of one thread).
  boost::asio::awaitable<std::expected<bool, Refusal>> Run(std::string client,
                                                           std::function<bool()> check);

  // The checks queued or running now, for tests and reports.
  std::size_t Pending();

 private:
  struct Job;
  class Ticket;

  std::expected<std::shared_ptr<Job>, Refusal> submit(std::string client,
                                                      std::function<bool()> check);
  void withdraw(Job& job);
  void release(const std::string& client);  // REQUIRES: mu_ held
  void work();

  const Limits limits_;

  std::mutex mu_;  // guards the state below and every Job's state
  std::condition_variable queued_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Job>> queue_;
  std::size_t pending_ = 0;  // queued and running
  std::map<std::string, std::size_t, std::less<>> pending_by_client_;

  std::vector<std::thread> threads_;  // last, so that they start on a whole object
};

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_BCRYPT_QUEUE_H_
