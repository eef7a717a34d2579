#include "probe/connection.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <utility>

#include "probe/failure_reasons.h"
#include "probe/host_port.h"

namespace quellmark::probe {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// What closing reads and drops at most, so that a peer cannot keep it busy.
constexpr std::size_t kDrainLimit = 64 * 1024;

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

std::string addressesOf(const asio::ip::tcp::socket& socket) {
  error_code ignored;
  return endpointText(socket.local_endpoint(ignored)) + "->" +
         endpointText(socket.remote_endpoint(ignored));
}

// Whether the coroutine that runs the probe was cancelled while none of its operations
// listened: Asio hands a cancellation only to the operation waiting at that moment and
// merely records one that comes between two operations (a write's completion queued
// behind other work on the loop, the read after it not yet begun). The next operation
// would then wait as though the probe were still wanted, on a silent peer for ever.
bool cancelledMeanwhile(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Connection::Connection(boost::beast::tcp_stream stream)
    : stream_(std::move(stream)), addresses_(addressesOf(stream_.socket())) {}

Status Connection::SetDeadline(std::optional<TimePoint> deadline) {
  if (!stream_.socket().is_open()) return Fail("use of closed network connection");
  deadline_ = deadline;
  if (deadline) {
    stream_.expires_at(*deadline);
  } else {
    stream_.expires_never();
  }
  return {};
}

bool Connection::deadlinePassed() {
  if (!deadline_ || std::chrono::steady_clock::now() < *deadline_) return false;
  stream_.close();
  return true;
}

asio::awaitable<Result<std::size_t>> Connection::ReadSome(std::span<char> buffer) {
  if (deadlinePassed()) co_return std::unexpected(ioError("read", boost::beast::error::timeout));
  if (cancelledMeanwhile(co_await asio::this_coro::cancellation_state)) {
    co_return std::unexpected(ioError("read", asio::error::operation_aborted));
  }
  auto [error, count] = co_await stream_.async_read_some(asio::buffer(buffer), kAwait);
  if (error == asio::error::eof) co_return 0;
  if (error) co_return std::unexpected(ioError("read", error));
  co_return count;
}

asio::awaitable<Status> Connection::ReadFull(std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto count = co_await ReadSome(buffer.subspan(filled));
    if (!count) co_return std::unexpected(count.error());
    if (*count == 0) {
      const Reason& reason = filled == 0 ? reasons::kEOF : reasons::kUnexpectedEOF;
      co_return Fail(std::string(reason.Text()), reason);
    }
    filled += *count;
  }
  co_return Status{};
}

asio::awaitable<Status> Connection::Write(std::string_view bytes) {
  if (deadlinePassed()) co_return std::unexpected(ioError("write", boost::beast::error::timeout));
  if (cancelledMeanwhile(co_await asio::this_coro::cancellation_state)) {
    co_return std::unexpected(ioError("write", asio::error::operation_aborted));
  }
  auto [error, count] = co_await asio::async_write(stream_, asio::buffer(bytes), kAwait);
  if (error) co_return std::unexpected(ioError("write", error));
  co_return Status{};
}

void Connection::Close() {
  // Bytes left unread make the system reset the connection instead of ending it, and
  // a TLS 1.3 server's session tickets often are such bytes. What has arrived is
  // dropped; the end is sent first, so that a peer whose bytes come later still
  // reads the end before the reset.
  asio::ip::tcp::socket& socket = stream_.socket();
  error_code error;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  std::array<char, 4096> discarded;
  for (std::size_t total = 0; total < kDrainLimit && socket.available(error) > 0 && !error;) {
    total += socket.read_some(asio::buffer(discarded), error);
  }
  stream_.close();
}

Error Connection::ioError(std::string_view operation, const error_code& error) const {
  std::string cause = error.message();
  Reason reason;
  if (error == boost::beast::error::timeout) {
    cause = "i/o timeout";
    reason = reasons::kDeadlinePassed;
  } else if (error == asio::error::operation_aborted) {
    cause = "operation was canceled";
    reason = reasons::kCanceled;
  } else {
    reason = OpenReason(kSystemReasons, cause);
  }
  return Error(std::string(operation) + " tcp " + addresses_ + ": " + cause, std::move(reason));
}

}  // namespace quellmark::probe
