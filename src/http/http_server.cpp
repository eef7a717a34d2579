#include "http/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>

#include "base/format.h"
#include "http/http_exchange.h"
#include "http/listen_address.h"
#include "http/plain_http_request.h"
#include "http/request_head.h"
#include "http/request_reader.h"
#include "http/server_tls.h"
#include "log/logger.h"

namespace quellmark::http {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Each connection's socket runs on a strand of its own.
using Socket = asio::basic_stream_socket<tcp, asio::strand<asio::io_context::executor_type>>;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// How long a TLS client has to complete its handshake from the connection's start.
constexpr std::chrono::seconds kHandshakeLimit(10);

// The first read of a connection to the TLS port: as large as a whole ClientHello of
// the usual clients, so that the handshake, which is handed these bytes, does not read
// again for the rest of it; a plain request line fits too.
constexpr std::size_t kFirstReadBytes = 4096;

// The request line and headers may take this many bytes.
constexpr std::uint32_t kHeaderLimit = RequestHeadLimits{}.bytes;
// A body the handler did not read is drained up to this size so that the
// connection can carry the next request; a longer one closes the connection.
constexpr std::uint64_t kDrainLimit = 256 * 1024;

// The connections taken at once after an accepted one; the listener then lets the
// loop's other work run before it takes more.
constexpr int kAcceptBurst = 256;

// Accept failures that pass with time: out of descriptors, buffers or memory.
bool isTemporary(const error_code& error) {
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return error.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

std::string errorText(const error_code& error) { return error.message(); }

// The endpoint to bind for `address`: every interface for an empty host (both
// IP versions where the system has IPv6), else the host's first address.
Result<tcp::endpoint> resolveListenEndpoint(std::string_view address) {
  auto split = SplitListenAddress(address);
  if (!split) return Fail("listen tcp: " + split.error().message());
  if (split->host.empty()) return tcp::endpoint(tcp::v6(), split->port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo(split->host.c_str(), nullptr, &hints, &found); status != 0) {
    return Fail(Sprintf("listen tcp: lookup %s: %s", split->host, ::gai_strerror(status)));
  }
  // Prefer IPv4 for a name that has both, as the other listeners on a host usually do.
  const addrinfo* chosen = found;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
  }
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), chosen->ai_addr, chosen->ai_addrlen);
  endpoint.port(split->port);
  ::freeaddrinfo(found);
  return endpoint;
}

Status openListener(tcp::acceptor& acceptor, tcp::endpoint endpoint, std::string_view address) {
  error_code error;
  const auto fail = [&](std::string_view operation) {
    return Fail(Sprintf("listen tcp %s: %s: %s", address, operation, errorText(error)));
  };
  acceptor.open(endpoint.protocol(), error);
  if (error == asio::error::address_family_not_supported && endpoint.address().is_v6() &&
      endpoint.address().is_unspecified()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    error = {};
    acceptor.open(endpoint.protocol(), error);
  }
  if (error) return fail("socket");
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), error);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  acceptor.bind(endpoint, error);
  if (error) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail("listen");
  return {};
}

// No idle time-out closes a connection, so dead peers are found by TCP keep-alive
// probes after 15 seconds of silence.
void enableKeepAlive(Socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Watches an open connection whose request is being handled. Bytes from the client
// (a body, a pipelined request) mean it is still there; from then on only a reset can
// be seen without reading them.
asio::awaitable<void> waitClientGone(Socket& socket) {
  for (;;) {
    char byte;
    const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EINTR)) co_return;
    const auto wait = peeked > 0 ? Socket::wait_error : Socket::wait_read;
    auto [error] = co_await socket.async_wait(wait, kAwait);
    if (error || wait == Socket::wait_error) co_return;
  }
}

// How a connection to the TLS port began.
struct TLSOpening {
  error_code error;                  // of the handshake, or of reading its first bytes
  bool answered_plain_http = false;  // a plain HTTP request got Go's answer instead
};

// Reads the client's first bytes into `buffer` until they hold a TLS record's header,
// and hands them to the handshake, or, when they start a plain HTTP request, writes Go's
// answer to it. Either way `buffer` is left empty for the requests that follow.
asio::awaitable<TLSOpening> openTLS(asio::ssl::stream<Socket&>& stream,
                                    boost::beast::flat_buffer& buffer) {
  Socket& socket = stream.next_layer();
  while (buffer.size() < kRecordHeaderBytes) {
    auto [error, read] = co_await socket.async_read_some(buffer.prepare(kFirstReadBytes), kAwait);
    buffer.commit(read);
    if (error) {
      // As the handshake would have reported it: a client gone before a close_notify
      // truncated the stream.
      if (error == asio::error::eof) error = asio::ssl::error::stream_truncated;
      co_return TLSOpening{error};
    }
  }
  const std::string_view first(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (LooksLikePlainHTTP(first)) {
    // Written past TLS, and the request is left unread, as Go does; the connection
    // closes after it.
    co_await asio::async_write(socket, asio::buffer(kPlainHTTPAnswer), kAwait);
    co_return TLSOpening{error_code(), true};
  }
  error_code error;
  std::tie(error, std::ignore) =
      co_await stream.async_handshake(asio::ssl::stream_base::server, buffer.data(), kAwait);
  // The engine takes all of them: its input holds a whole record (17 KiB), more than
  // one first read brings; what the handshake did not need stays there for SSL_read.
  buffer.consume(buffer.size());
  co_return TLSOpening{error};
}

template <typename Stream>
asio::awaitable<void> writeRefusal(Stream& stream, unsigned status,
                                   const std::vector<HeaderField>& headers) {
  auto reply = RefusalReply(status);
  for (const HeaderField& field : headers) reply.set(field.name, field.value);
  co_await http::async_write(stream, reply, kAwait);
}

}  // namespace

// One accepted connection. Its socket and `idle` are touched only on the
// connection's strand.
struct Connection {
  explicit Connection(Socket s) : socket(std::move(s)) {}
  Socket socket;
  bool idle = true;
  std::string remote_address;  // for the gate, which counts its work by client
};

class HttpServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(std::string address, const Router& router, const std::vector<Middleware>& middlewares,
       WebProtection protection)
      : address_(std::move(address)),
        router_(router),
        middlewares_(middlewares),
        protection_(std::move(protection)) {}

  asio::awaitable<Status> listenAndServe(NextLoop connection_loop, std::function<void()> listening);
  void setRequestHeadLimits(const RequestHeadLimits& limits) {
    head_limits_ = limits;
    head_budget_ = std::make_unique<HeadBudget>(limits.shared_bytes);
  }
  Status shutdown(std::chrono::steady_clock::time_point deadline);

  const std::string address_;

 private:
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  asio::awaitable<void> serveTLS(Connection& connection, boost::beast::flat_buffer& buffer);
  template <typename Stream>
  asio::awaitable<bool> exchange(Connection& connection, Stream& stream,
                                 boost::beast::flat_buffer& buffer);
  bool track(const std::shared_ptr<Connection>& connection);
  void untrack(const std::shared_ptr<Connection>& connection);
  bool shuttingDown() {
    std::lock_guard lock(mu_);
    return shutting_down_;
  }

  const Router& router_;
  const std::vector<Middleware>& middlewares_;
  const WebProtection protection_;
  RequestHeadLimits head_limits_;
  std::unique_ptr<HeadBudget> head_budget_ =
      std::make_unique<HeadBudget>(head_limits_.shared_bytes);

  std::mutex mu_;  // guards the state below
  std::condition_variable drained_;
  bool shutting_down_ = false;
  // While listening; used only on the listener's strand.
  std::shared_ptr<tcp::acceptor> acceptor_;
  // Each connection is owned by its coroutine alone, so that whatever is left running
  // after a shutdown ends with the event loop that runs it.
  std::map<const Connection*, std::weak_ptr<Connection>> connections_;
};

// Runs on the listener's strand, which also runs shutdown's closing of the listener.
asio::awaitable<Status> HttpServer::Impl::listenAndServe(NextLoop connection_loop,
                                                         std::function<void()> listening) {
  auto endpoint = resolveListenEndpoint(address_);
  if (!endpoint) co_return std::unexpected(endpoint.error());

  const auto strand = co_await asio::this_coro::executor;
  const auto acceptor = std::make_shared<tcp::acceptor>(strand);
  if (auto opened = openListener(*acceptor, *endpoint, address_); !opened) co_return opened;
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) co_return Status{};
    acceptor_ = acceptor;
  }
  if (listening) listening();

  // Made before it is needed: setting a timer up when descriptors have run out fails.
  asio::steady_timer pause(strand);
  std::chrono::milliseconds backoff{0};
  Status served;
  // Synchronous accepts return at once when no connection waits; asynchronous ones
  // are unaffected.
  error_code ignored;
  acceptor->non_blocking(true, ignored);
  // The strand of the next connection, chosen once it is sure to be used, so that the
  // connections alternate between the loops.
  auto next = asio::make_strand(connection_loop());
  const auto start = [&](Socket socket) {
    next = asio::make_strand(connection_loop());
    enableKeepAlive(socket);
    auto connection = std::make_shared<Connection>(std::move(socket));
    auto executor = connection->socket.get_executor();
    asio::co_spawn(executor, serve(std::move(connection)), asio::detached);
  };
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(next, kAwait);
    if (error) {
      if (shuttingDown()) break;
      if (isTemporary(error)) {
        backoff =
            std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        log::Warningf("Accept error: %s; retrying in %dms", errorText(error), backoff.count());
        pause.expires_after(backoff);
        co_await pause.async_wait(kAwait);
        continue;
      }
      served = Fail(Sprintf("accept tcp %s: %s", address_, errorText(error)));
      break;
    }
    backoff = {};
    start(std::move(socket));
    // Every connection already waiting is taken now. Each asynchronous accept waits its
    // turn behind all the work queued on this loop, so a burst of connections taken one
    // at a time leaves the last ones unanswered for as many turns: with probes running,
    // whole seconds before their first request is even read.
    for (int taken = 0; taken < kAcceptBurst; ++taken) {
      Socket waiting(next);
      acceptor->accept(waiting, error);
      // An error other than "none waiting" comes again to the asynchronous accept,
      // which backs off.
      if (error) break;
      start(std::move(waiting));
    }
  }
  std::lock_guard lock(mu_);
  acceptor_.reset();
  co_return served;
}

bool HttpServer::Impl::track(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return false;
  connections_.emplace(connection.get(), connection);
  return true;
}

void HttpServer::Impl::untrack(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  connections_.erase(connection.get());
  if (connections_.empty()) drained_.notify_all();
}

asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Connection> connection) {
  // Keeps the server's state alive for as long as this connection runs.
  const auto self = shared_from_this();
  if (track(connection)) {
    if (protection_.gate) {
      error_code unknown;
      const tcp::endpoint peer = connection->socket.remote_endpoint(unknown);
      if (!unknown) connection->remote_address = peer.address().to_string();
    }
    // The buffer's limit is what bounds a request's head exactly: the parser's own
    // check only looks at the part of a head that is still incomplete.
    boost::beast::flat_buffer buffer(kHeaderLimit);
    try {
      if (protection_.tls) {
        co_await serveTLS(*connection, buffer);
      } else {
        while (co_await exchange(*connection, connection->socket, buffer)) {
        }
      }
    } catch (const std::exception& failure) {
      // Whatever went wrong with this connection ends it alone.
      log::Errorf("Closing connection: %s", std::string_view(failure.what()));
    }
    untrack(connection);
  }
  error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection->socket.close(ignored);
}

// The requests of a connection over TLS. The handshake waits on the client as an idle
// connection does, so a shutdown closes a connection that is still in it.
asio::awaitable<void> HttpServer::Impl::serveTLS(Connection& connection,
                                                 boost::beast::flat_buffer& buffer) {
  // Held for as long as the connection lasts: a renewal replaces it for later ones.
  const std::shared_ptr<asio::ssl::context> context = protection_.tls->Current();
  asio::ssl::stream<Socket&> stream(connection.socket, *context);
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) co_return;
    connection.idle = true;
  }
  // A client gets a while to finish its handshake, as it does to finish a request's
  // head; one that stalls would otherwise hold its descriptor and buffers for ever.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kHandshakeLimit);
  const auto ended = co_await (openTLS(stream, buffer) || limit.async_wait(kAwait));
  const TLSOpening opening =
      ended.index() == 1 ? TLSOpening{asio::error::timed_out} : std::get<0>(ended);
  {
    std::lock_guard lock(mu_);
    connection.idle = false;
  }
  // A client answered as Go answers plain HTTP is not logged, as Go does not log it.
  if (opening.answered_plain_http) co_return;
  if (const error_code handshake_error = opening.error) {
    // A client refused (no certificate, one from another authority, too old a
    // version) is the client's failure: not worth more than a debug line.
    log::Debugf("TLS handshake error: %s", errorText(handshake_error));
    co_return;
  }
  while (co_await exchange(connection, stream, buffer)) {
  }
  // A close_notify, without waiting for the client's: marked as received already,
  // the shutdown only sends ours.
  SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
  co_await stream.async_shutdown(kAwait);
}

// Reads one request, answers it, and says whether the connection carries another.
// `stream` is the connection's socket, or the TLS stream over it.
template <typename Stream>
asio::awaitable<bool> HttpServer::Impl::exchange(Connection& connection, Stream& stream,
                                                 boost::beast::flat_buffer& buffer) {
  auto& socket = connection.socket;
  if (buffer.size() == 0) {
    // Waiting for a request: idle, and closed at once by a shutdown.
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) co_return false;
      connection.idle = true;
    }
    // What a long head or a body made the buffer hold is not kept while idle.
    if (buffer.capacity() > head_limits_.own_bytes) buffer.shrink_to_fit();
    auto [error, read] = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
    std::lock_guard lock(mu_);
    connection.idle = false;
    if (error) co_return false;
    buffer.commit(read);
  }

  RequestReader reader;
  reader.header_limit(kHeaderLimit);
  reader.body_limit(boost::none);  // bodies are dropped as they arrive, never stored
  const auto error = co_await ReadRequestHead(stream, buffer, reader, head_limits_, *head_budget_);
  if (error) {
    if (error == http::error::end_of_stream || error == http::error::partial_message ||
        error.category() != http::make_error_code(http::error::bad_target).category()) {
      co_return false;  // the peer went away
    }
    const bool too_large =
        error == http::error::header_limit || error == http::error::buffer_overflow;
    co_await writeRefusal(stream, too_large ? 431 : 400, protection_.headers);
    co_return false;
  }
  Request& request = reader.request;
  if (!ParseTarget(request)) {
    co_await writeRefusal(stream, 400, protection_.headers);
    co_return false;
  }
  request.remote_address = connection.remote_address;
  request.client_gone = [&socket] { return waitClientGone(socket); };
  Response response = co_await Dispatch(router_, middlewares_, request, protection_.gate);
  for (const HeaderField& field : protection_.headers) response.SetHeader(field.name, field.value);

  bool keep_alive = reader.keep_alive();
  if (!reader.is_done()) {
    // Drain what the handler left unread, unless the client waits for a 100
    // Continue that it will not get.
    const bool expects_continue = EqualFold(request.Header("Expect"), "100-continue");
    while (!expects_continue && !reader.is_done() && reader.body_bytes <= kDrainLimit) {
      auto [read_error, read] = co_await http::async_read_some(stream, buffer, reader, kAwait);
      if (read_error) co_return false;
    }
    keep_alive = keep_alive && reader.is_done();
  }
  if (shuttingDown()) keep_alive = false;

  const bool head = reader.method == http::verb::head;
  auto message = MakeResponse(response, head, keep_alive);
  http::response_serializer<http::span_body<const char>> serializer(message);
  error_code write_error;
  const bool in_pieces = response.BodyInPieces();
  if (head || in_pieces) {
    std::tie(write_error, std::ignore) =
        co_await http::async_write_header(stream, serializer, kAwait);
  } else {
    std::tie(write_error, std::ignore) = co_await http::async_write(stream, serializer, kAwait);
  }
  if (!write_error && !head && in_pieces) {
    // Written as they are, without being joined into one buffer.
    const std::vector<std::string_view>& pieces = response.shared_body->pieces();
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const std::string_view piece : pieces) buffers.emplace_back(piece.data(), piece.size());
    std::tie(write_error, std::ignore) = co_await asio::async_write(stream, buffers, kAwait);
  }
  if (write_error) {
    if (response.write_failed) response.write_failed();
    co_return false;
  }
  co_return keep_alive;
}

Status HttpServer::Impl::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  if (acceptor_ != nullptr) {
    asio::post(acceptor_->get_executor(), [acceptor = acceptor_] {
      error_code ignored;
      acceptor->close(ignored);
    });
  }
  // Idle connections close now; the others close when their request has been
  // answered, since no connection is kept alive from here on.
  for (const auto& [key, weak] : connections_) {
    const auto connection = weak.lock();
    if (!connection) continue;
    asio::post(connection->socket.get_executor(), [connection] {
      if (!connection->idle) return;
      error_code ignored;
      connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
      connection->socket.close(ignored);
    });
  }
  if (!drained_.wait_until(lock, deadline, [&] { return connections_.empty(); })) {
    return Fail("context deadline exceeded");
  }
  return {};
}

HttpServer::HttpServer(std::string address, const Router& router,
                       const std::vector<Middleware>& middlewares, WebProtection protection)
    : impl_(
          std::make_shared<Impl>(std::move(address), router, middlewares, std::move(protection))) {}

HttpServer::~HttpServer() = default;

const std::string& HttpServer::Address() const { return impl_->address_; }

asio::awaitable<Status> HttpServer::ListenAndServe(NextLoop connection_loop,
                                                   std::function<void()> listening) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  if (!connection_loop) {
    connection_loop = [&context = static_cast<asio::io_context&>(
                           strand.context())]() -> asio::io_context& { return context; };
  }
  co_return co_await asio::co_spawn(
      strand, impl_->listenAndServe(std::move(connection_loop), std::move(listening)),
      asio::use_awaitable);
}

void HttpServer::SetRequestHeadLimits(const RequestHeadLimits& limits) {
  impl_->setRequestHeadLimits(limits);
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->shutdown(deadline);
}

}  // namespace quellmark::http
