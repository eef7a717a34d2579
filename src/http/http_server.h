// The HTTP/1.x server: one listener, one coroutine per connection, persistent
// connections, and a graceful shutdown. It sets no write or idle time-out; a request
// line and headers beyond 1 MiB (plus 4 KiB of slack) get a 431, and their reading is
// bounded in time and in the memory that all incomplete heads hold (request_head.h).
//
// ListenAndServe runs on the caller's io_context and the loops it is given; Shutdown may be called
// from any other thread, once, and blocks that thread.
#ifndef QUELLMARK_HTTP_HTTP_SERVER_H_
#define QUELLMARK_HTTP_HTTP_SERVER_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/next_loop.h"
#include "http/http_message.h"
#include "http/middleware.h"
#include "http/request_gate.h"
#include "http/router.h"

namespace quellmark::http {

class ServerTLS;

// What the web configuration adds to serving; either part may be empty.
struct WebProtection {
  // Every connection speaks TLS, with the context current when it was accepted.
  std::shared_ptr<ServerTLS> tls;
  // Every request passes it after the middlewares and before the router.
  RequestGate gate;
  // Set on every answer, the refusals of requests that cannot be read included.
  std::vector<HeaderField> headers;
};
struct RequestHeadLimits;  // request_head.h

class HttpServer {
 public:
  // `router` and `middlewares` must outlive the server and every connection it
  // serves, and must not change while it serves. Every request that can be read
  // goes through the middlewares, in order, and then `protection`'s gate, before it
  // reaches the router.
  HttpServer(std::string address, const Router& router, const std::vector<Middleware>& middlewares,
             WebProtection protection = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& Address() const;

  // Replaces the default limits on reading a request's head; call it before serving.
  void SetRequestHeadLimits(const RequestHeadLimits& limits);

  // Listens on the address and accepts connections until Shutdown. Succeeds when
  // serving ended because of Shutdown; otherwise returns why listening or accepting
  // failed ("listen tcp 127.0.0.1:9219: bind: Address already in use"). Running out
  // of file descriptors pauses accepting briefly instead of failing. Each connection
  // is served on the loop that `connection_loop` picks, by default the caller's.
  // `listening`, when given, is called once the listener is open, before the first
  // connection is accepted.
  boost::asio::awaitable<Status> ListenAndServe(NextLoop connection_loop = {},
                                                std::function<void()> listening = {});

  // Stops accepting, closes idle connections, lets connections close as their
  // requests end, and waits for that until `deadline`. Fails with "context deadline
  // exceeded" when requests were still running at the deadline; they are left to
  // end on their own.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_HTTP_SERVER_H_
