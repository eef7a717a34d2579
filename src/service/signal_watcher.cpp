/*
 * A detached coroutine carries the signal from the set to the callback, and it owns both, so the
 * caller has nothing to keep alive.
 */
#include "service/signal_watcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <memory>

#include "log/logger.h"

namespace quellmark::service {
namespace {

std::string_view signalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

boost::asio::awaitable<void> watch(std::shared_ptr<boost::asio::signal_set> signals,
                                   std::function<void()> callback) {
  // With as_tuple a cancelled or failed wait comes back as an error code instead of an exception,
  // so the coroutine just ends, without calling the callback.
  constexpr auto await = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [error, signal_number] = co_await signals->async_wait(await);
  if (error) co_return;
  log::Infof("service received signal: %v", signalName(signal_number));
  callback();
  // Waiting again keeps the coroutine, and with it the signal set and its registration, alive.
  while (true) {
    auto [later_error, later] = co_await signals->async_wait(await);
    if (later_error) co_return;
  }
}

}  // namespace

void HandleSignals(const boost::asio::any_io_executor& executor, std::function<void()> callback) {
  // Constructing the set registers both signals, so one that arrives before the coroutine first
  // waits is queued for it.
  auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
  boost::asio::co_spawn(executor, watch(std::move(signals), std::move(callback)),
                        boost::asio::detached);
}

}  // namespace quellmark::service
