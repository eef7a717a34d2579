// The event loop that serves HTTP and runs every other task: one io_context run by
// a small pool of threads, as many as there are cores and at least two.
#ifndef QUELLMARK_SERVICE_IO_RUNTIME_H_
#define QUELLMARK_SERVICE_IO_RUNTIME_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace quellmark::service {

class IoRuntime {
 public:
  IoRuntime();
  // Stops the loop and joins its threads; work still queued is dropped.
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& Context() { return context_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_IO_RUNTIME_H_
