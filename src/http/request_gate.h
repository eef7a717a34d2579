// A check that every request passes after the middlewares and before the router, and
// that may wait (on a bcrypt check, say) without holding up its event loop.
#ifndef QUELLMARK_HTTP_REQUEST_GATE_H_
#define QUELLMARK_HTTP_REQUEST_GATE_H_

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "http/http_message.h"

namespace quellmark::http {

// Returns whether the request goes on; when it does not, the gate has answered it in
// `response`. Runs on the connection's strand, for any number of connections at once.
using RequestGate = std::function<boost::asio::awaitable<bool>(const Request&, Response&)>;

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_REQUEST_GATE_H_
