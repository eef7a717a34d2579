#include "service/signal_watcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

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

}  // namespace

boost::asio::awaitable<void> HandleSignals(std::function<void()> callback) {
  constexpr auto await = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
  auto [error, signal_number] = co_await signals.async_wait(await);
  if (error) co_return;
  log::Infof("service received signal: %v", signalName(signal_number));
  callback();
  while (true) {
    auto [later_error, later] = co_await signals.async_wait(await);
    if (later_error) co_return;
  }
}

}  // namespace quellmark::service
