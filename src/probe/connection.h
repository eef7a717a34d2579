// A probe's TCP connection with a deadline over every read and write, as the
// probers and the STARTTLS dialogues use it.
//
// Not thread-safe: one coroutine uses it, on the strand that the connection's
// executor is, so that the deadline's timer never runs beside an operation.
#ifndef QUELLMARK_PROBE_CONNECTION_H_
#define QUELLMARK_PROBE_CONNECTION_H_

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quellmark::probe {

class Connection {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Takes a connected stream.
  explicit Connection(boost::beast::tcp_stream stream);
  Connection(Connection&&) = default;
  // Closes the connection.
  ~Connection() = default;

  // Bounds every later read and write by `deadline` (none: no bound). An operation
  // that meets the deadline fails with an "i/o timeout" error, and the connection is
  // closed. Fails when the connection is no longer open.
  Status SetDeadline(std::optional<TimePoint> deadline);

  // Reads and writes fail with "operation was canceled" once the calling coroutine's
  // cancellation has been emitted, also when it came while no operation was waiting.
  //
  // Reads what has arrived, at least one byte; 0 means the input has ended.
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer);
  // Fills `buffer`. Fails with "EOF" when the input ends before the first byte and
  // with "unexpected EOF" when it ends later.
  boost::asio::awaitable<Status> ReadFull(std::span<char> buffer);
  boost::asio::awaitable<Status> Write(std::string_view bytes);

  // Drops what has arrived unread, so that the peer sees the connection end rather
  // than reset, and closes it.
  void Close();

 private:
  Error ioError(std::string_view operation, const boost::system::error_code& error) const;
  // Whether the deadline has passed; closes the connection when it has.
  bool deadlinePassed();

  boost::beast::tcp_stream stream_;
  // Checked before every operation as well: the stream's own timer only cuts off an
  // operation that waits, and a peer that sends without pause never lets a read wait.
  std::optional<TimePoint> deadline_;
  std::string addresses_;  // "local->remote", for error texts
};

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_CONNECTION_H_
