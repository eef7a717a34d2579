// Lines from a byte stream, as the STARTTLS dialogues await them.
#ifndef QUELLMARK_PROBE_LINE_READER_H_
#define QUELLMARK_PROBE_LINE_READER_H_

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace quellmark::probe {

// Splits the bytes of a source at each LF and removes one CR right before it; when
// the input ends, what follows the last LF is delivered as a last line. It holds at
// most kMaxLine bytes, so a line may be that long including its line end; a longer
// one ends the lines with a line-too-long error. Bytes read beyond a delivered line
// wait for the next call.
//
// The first read error is remembered. After the end of input or a read error, the
// complete lines still held are delivered, then the unterminated rest, then no more.
// Not thread-safe; the source must outlive the reader.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 65536;

  // Where the bytes come from.
  class Source {
   public:
    virtual ~Source() = default;
    // Reads at least one byte into `buffer`; 0 means the input has ended.
    virtual boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer) = 0;
  };

  explicit LineReader(Source& source) : source_(source) {}

  // The next line, or none when no line is left.
  boost::asio::awaitable<std::optional<std::string>> Next();

  // The first read error met, other than the end of input; the line-too-long error
  // counts as one.
  const std::optional<Error>& Err() const { return error_; }

 private:
  // Reads more into the buffer, or records why no more will come.
  boost::asio::awaitable<void> fill();

  Source& source_;
  std::string buffer_;  // bytes held are [start_, end_)
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;      // end of input or a read error met
  bool exhausted_ = false;  // no line will be delivered any more
  std::optional<Error> error_;
};

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_LINE_READER_H_
