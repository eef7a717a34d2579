// What a route runs for a request: a coroutine that fills the response. Handlers run
// concurrently on the server's threads, so whatever they share must be read-only or
// guarded.
#ifndef QUELLMARK_HTTP_HANDLER_H_
#define QUELLMARK_HTTP_HANDLER_H_

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <utility>

#include "http/http_message.h"

namespace quellmark::http {

using Handler = std::function<boost::asio::awaitable<void>(const Request&, Response&)>;

namespace detail {
template <typename T>
boost::asio::awaitable<void> serveNow(const T& handler, const Request& request,
                                      Response& response) {
  handler.ServeHTTP(request, response);
  co_return;
}
}  // namespace detail

// A handler for an object whose `ServeHTTP(const Request&, Response&) const` answers
// without waiting on anything.
template <typename T>
Handler ImmediateHandler(T handler) {
  return [handler = std::move(handler)](const Request& request, Response& response) {
    return detail::serveNow(handler, request, response);
  };
}

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_HANDLER_H_
