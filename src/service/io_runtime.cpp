#include "service/io_runtime.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "base/usable_cpus.h"

namespace quellmark::service {

unsigned IoRuntime::LoopCount() { return std::min(UsableCPUs(), kMaxLoops); }

IoRuntime::IoRuntime() {
  const unsigned count = LoopCount();
  loops_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    // A timer sets the loop's reactor (its epoll, event and timer descriptors) up now
    // rather than with the loop's first connection, so the process holds the same
    // descriptors from start to end.
    boost::asio::steady_timer(loops_.back()->context);
  }
  threads_.reserve(count);
  for (auto& loop : loops_) {
    threads_.emplace_back([context = &loop->context] { context->run(); });
  }
}

IoRuntime::~IoRuntime() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  threads_.clear();  // joins
  // Work left on one loop may belong to a task of another (a probe whose ending the
  // collector counts on its own loop): all of it goes while every loop still exists.
  for (auto& loop : loops_) loop->context.shutdown();
}

NextLoop IoRuntime::Spread() {
  return [this]() -> boost::asio::io_context& {
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
  };
}

}  // namespace quellmark::service
