// The signal watcher: turns the first SIGINT or SIGTERM into a call of the
// service's exit callback.
#ifndef QUELLMARK_SERVICE_SIGNAL_WATCHER_H_
#define QUELLMARK_SERVICE_SIGNAL_WATCHER_H_

#include <boost/asio/any_io_executor.hpp>
#include <functional>

namespace quellmark::service {

// Subscribes to SIGINT and SIGTERM before it returns, then waits on `executor` for
// one, logs it and calls `callback` once. Later signals are absorbed for as long as
// the executor runs, so a second Ctrl-C during shutdown cannot cut it short; they
// regain their default effect only when the executor's context is destroyed.
void HandleSignals(const boost::asio::any_io_executor& executor, std::function<void()> callback);

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_SIGNAL_WATCHER_H_
