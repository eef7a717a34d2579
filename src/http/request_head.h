// Reading a request's head under two bounds that a client cannot stretch: a time limit
// from the head's first byte to its end, and a share of memory that all the heads
// still incomplete draw from together. Without them, a client that sends a large head
// slowly, or never ends it, holds up to a MiB for as long as it likes, on as many
// connections as it opens. A connection that waits idle for its next request is not
// timed: its head begins with its first byte.
#ifndef QUELLMARK_HTTP_REQUEST_HEAD_H_
#define QUELLMARK_HTTP_REQUEST_HEAD_H_

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstddef>
#include <variant>

#include "http/request_reader.h"

namespace quellmark::http {

struct RequestHeadLimits {
  // From the head's first byte to its end.
  std::chrono::steady_clock::duration time = std::chrono::seconds(60);
  // The most that one head may take: the request line and the headers.
  std::size_t bytes = 1048576 + 4096;
  // What every head may take on its own; beyond it, room comes from the shared bytes.
  std::size_t own_bytes = 16 * 1024;
  // What the heads still incomplete may take together beyond their own bytes.
  std::size_t shared_bytes = 32 * 1024 * 1024;
};

// The shared bytes not taken; safe from any thread.
class HeadBudget {
 public:
  explicit HeadBudget(std::size_t bytes) : left_(bytes) {}

  // Takes `bytes` when that many are left.
  bool Take(std::size_t bytes) {
    std::size_t left = left_.load(std::memory_order_relaxed);
    do {
      if (left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }
  std::size_t Left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> left_;
};

namespace request_head_detail {

// The read without the time limit: `buffer` may hold own_bytes, and twice as much each
// time it is full, as far as `budget` grants the room beyond own_bytes and up to
// `bytes`. What was granted goes back at the end, and the buffer gives up the room it
// does not need.
template <typename Stream>
boost::asio::awaitable<boost::system::error_code> readHead(Stream& stream,
                                                           boost::beast::flat_buffer& buffer,
                                                           RequestReader& reader,
                                                           const RequestHeadLimits& limits,
                                                           HeadBudget& budget) {
  namespace http = boost::beast::http;
  boost::system::error_code error;
  // Bytes already held (the start of a pipelined request) are granted first.
  std::size_t room = std::max(limits.own_bytes, buffer.size());
  std::size_t taken = room - limits.own_bytes;
  if (!budget.Take(taken)) {
    taken = 0;
    error = http::error::header_limit;
  }
  while (!error) {
    // Room left from a body or an earlier head is not this head's.
    if (buffer.capacity() > room) buffer.shrink_to_fit();
    buffer.max_size(room);
    auto [read_error, ignored] = co_await http::async_read_some(
        stream, buffer, reader, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!read_error) {
      if (reader.is_header_done()) break;
      continue;
    }
    if (read_error != http::error::buffer_overflow || room >= limits.bytes) {
      error = read_error;
      break;
    }
    const std::size_t more = std::min(limits.bytes, 2 * room) - room;
    if (!budget.Take(more)) {
      error = http::error::header_limit;
      break;
    }
    taken += more;
    room += more;
  }
  budget.Give(taken);
  if (buffer.capacity() > limits.own_bytes) buffer.shrink_to_fit();
  buffer.max_size(limits.bytes);
  co_return error;
}

}  // namespace request_head_detail

// Reads the next request's head into `reader` as http::async_read_header does, taking
// what `buffer` holds first, within `limits`. Fails with http::error::header_limit when
// the head needs more room than `bytes`, or than `budget` has left (both answered 431),
// and with asio::error::timed_out when the time limit passes first; the connection is
// then closed without an answer. Neither ends an idle connection: call it once the
// head's first byte is in `buffer`.
//
// REQUIRES: the stream supports terminal cancellation of its reads.
template <typename Stream>
boost::asio::awaitable<boost::system::error_code> ReadRequestHead(Stream& stream,
                                                                  boost::beast::flat_buffer& buffer,
                                                                  RequestReader& reader,
                                                                  const RequestHeadLimits& limits,
                                                                  HeadBudget& budget) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limits.time);
  auto ended = co_await (request_head_detail::readHead(stream, buffer, reader, limits, budget) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (ended.index() == 1) co_return boost::asio::error::timed_out;
  co_return std::get<0>(ended);
}

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_REQUEST_HEAD_H_
