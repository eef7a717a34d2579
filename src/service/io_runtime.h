// The event loops that serve HTTP and run every other task: one io_context per
// thread, as many as the CPUs the process may use (UsableCPUs) up to kMaxLoops. A
// connection, and every probe it asks for, stays on the loop it was given from start
// to end. With one loop shared by all threads, the steps of one handshake hop from
// core to core, and the hand-overs and cold caches cost about a fifth of a probe's
// CPU; with more loops than CPUs, the loops take the CPUs from each other in the
// middle of handshakes, which lengthens the slowest probes. Each loop costs a thread,
// its descriptors and an allocator arena of its own.
#ifndef QUELLMARK_SERVICE_IO_RUNTIME_H_
#define QUELLMARK_SERVICE_IO_RUNTIME_H_

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/next_loop.h"

namespace quellmark::service {

class IoRuntime {
 public:
  // Past this many loops a probe's work no longer gets done sooner ("Why eight" in
  // docs/performance.md).
  static constexpr unsigned kMaxLoops = 8;

  // Starts LoopCount() loops.
  IoRuntime();
  // Stops the loops and joins their threads; work still queued is dropped.
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  // The first loop: for the listener, the signals and the collector's schedule.
  boost::asio::io_context& Context() { return loops_.front()->context; }
  // The loops in turn. The function refers to this runtime.
  NextLoop Spread();

  // How many loops a runtime made now starts: the usable CPUs, at most kMaxLoops.
  static unsigned LoopCount();

 private:
  // An io_context whose pending work can be destroyed before the object itself.
  struct LoopContext : boost::asio::io_context {
    LoopContext() : boost::asio::io_context(1) {}  // run by one thread
    using boost::asio::io_context::shutdown;
  };
  struct Loop {
    LoopContext context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(context);
  };

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::jthread> threads_;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_IO_RUNTIME_H_
