// One HTTP/1.1 response as a probe reads it: the head for its status and framing,
// then the body drained to its end without being held.
#ifndef QUELLMARK_PROBE_HTTP_RESPONSE_H_
#define QUELLMARK_PROBE_HTTP_RESPONSE_H_

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "probe/line_reader.h"

namespace quellmark::probe {

struct ResponseHead {
  int Status = 0;
  bool Chunked = false;                        // the body comes in chunks
  std::optional<std::uint64_t> ContentLength;  // otherwise: the body ends with the input
  bool Gzip = false;                           // the body is gzip-coded
};

// Reads from `source`, which must outlive it. Not thread-safe.
class ResponseReader {
 public:
  // The most that a status line and its headers may hold together.
  static constexpr std::size_t kMaxHead = 1 << 20;

  explicit ResponseReader(LineReader::Source& source) : source_(source) {}

  // The head of the final response: interim (1xx) responses are read and skipped.
  boost::asio::awaitable<Result<ResponseHead>> ReadHead();

  // Reads the body that `head` frames to its end and discards it, decoding it first
  // when it is gzip-coded; holds at most one read's worth of it. A body that ends
  // early, breaks its framing or does not decode fails.
  boost::asio::awaitable<Status> DrainBody(const ResponseHead& head);

 private:
  // One line without its CRLF (or bare LF); `budget` bounds the bytes it may take.
  boost::asio::awaitable<Result<std::string>> line(std::size_t& budget);
  // Up to `most` bytes, taken from what is held or from one read; empty at the end
  // of input.
  boost::asio::awaitable<Result<std::string_view>> some(std::uint64_t most);
  // Reads more into the buffer; false at the end of input.
  boost::asio::awaitable<Result<bool>> fill();

  LineReader::Source& source_;
  std::string buffer_;  // bytes held are [start_, buffer_.size())
  std::size_t start_ = 0;
};

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_HTTP_RESPONSE_H_
