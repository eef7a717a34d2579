// The server's side of one request: turning the parsed header into the handlers'
// Request, choosing what answers it, and turning the Response into the message
// that goes on the wire.
#ifndef QUELLMARK_HTTP_HTTP_EXCHANGE_H_
#define QUELLMARK_HTTP_HTTP_EXCHANGE_H_

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"
#include "http/http_message.h"
#include "http/middleware.h"
#include "http/request_gate.h"
#include "http/router.h"

namespace quellmark::http {

// Fills the request's path and query from its target; fails for a target that is
// neither a path nor an absolute URL (nor "*" of OPTIONS), or whose path has a
// malformed escape.
Status ParseTarget(Request& request);

// Runs the middlewares in order, then the gate when there is one, then, unless one
// of them answered the request, what the router chooses for it: a handler, a 301 to
// the clean path, a 404 when nothing matches, a 500 when the handler throws.
boost::asio::awaitable<Response> Dispatch(const Router& router,
                                          std::span<const Middleware> middlewares,
                                          const Request& request, const RequestGate& gate = {});

// The message that carries the response; its body refers to the response's bytes,
// which must outlive the write. For a HEAD request it carries the length of the body
// that a GET would have sent. A body in several pieces is not in the message, which
// carries only its length: the pieces follow the header (Response::BodyInPieces).
using OutgoingMessage = boost::beast::http::response<boost::beast::http::span_body<const char>>;
OutgoingMessage MakeResponse(Response& response, bool head, bool keep_alive);

// The answer to a request that could not be read (400, or 431 for oversized
// headers); the connection closes after it.
boost::beast::http::response<boost::beast::http::string_body> RefusalReply(unsigned status);

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_HTTP_EXCHANGE_H_
