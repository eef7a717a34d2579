#include "service/io_runtime.h"

#include <algorithm>

namespace quellmark::service {

IoRuntime::IoRuntime() : work_(boost::asio::make_work_guard(context_)) {
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
}

IoRuntime::~IoRuntime() {
  work_.reset();
  context_.stop();
  threads_.clear();  // joins
}

}  // namespace quellmark::service
