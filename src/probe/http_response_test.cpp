/*
 * Plays scripted HTTP responses to ResponseReader without a network and checks the status or the
 * error text that comes out. PiecesSource hands out the bytes in reads of bounded size, and
 * readResponse runs ReadHead and then DrainBody on an io_context of its own. It puts "head: " or
 * "body: " before an error's message, so an expected text fixes the step that failed as well as
 * the fault.
 */
#include "probe/http_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <vector>

#include "base/gzip.h"

namespace quellmark::probe {
namespace {

namespace asio = boost::asio;

// Hands out `data` in reads of at most `piece` bytes, then the end of input, or
// `failure` when one is given.
class PiecesSource : public LineReader::Source {
 public:
  // `piece` must be at least 1: with 0, a read would return 0 while data is left, which means the
  // end of input.
  PiecesSource(std::string data, std::size_t piece, std::optional<Error> failure = {})
      : data_(std::move(data)), piece_(piece), failure_(std::move(failure)) {}

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer) override {
    // The end gets a read of its own, after the last byte: 10 bytes in pieces of 7 come as 7, 3
    // and then 0 or the failure. Later reads repeat that answer, as `at_` no longer moves.
    if (at_ == data_.size()) {
      if (failure_) co_return std::unexpected(*failure_);
      co_return 0;
    }
    // The smallest of the three keeps the copy inside both the caller's buffer and the data that
    // is left.
    const std::size_t count = std::min({buffer.size(), piece_, data_.size() - at_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), count, buffer.begin());
    at_ += count;
    co_return count;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::optional<Error> failure_;
};

// Reads the head and drains the body: the status, or the first error.
Result<int> readResponse(LineReader::Source& source) {
  asio::io_context io;
  // This only queues the coroutine; it starts in io.run() below. Capturing `source` by reference
  // is enough because the run ends before this function returns.
  auto outcome = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Result<int>> {
        ResponseReader reader(source);
        auto head = co_await reader.ReadHead();
        if (!head) co_return std::unexpected(Error("head: " + head.error().message()));
        if (auto drained = co_await reader.DrainBody(*head); !drained) {
          co_return std::unexpected(Error("body: " + drained.error().message()));
        }
        co_return head->Status;
      },
      asio::use_future);
  // Must come before get(): this thread is the one that runs the coroutine, so waiting for the
  // future first would block for good.
  io.run();
  return outcome.get();
}

std::string gzipped(std::string_view text) { return *GzipCompress(text); }

TEST(ResponseReaderTest, ReadsEveryFramingToItsEnd) {
  const std::string zipped = gzipped(std::string(100000, 'z'));
  char rest_size[32];
  // Chunk sizes are hexadecimal: the first chunk is "a", the 10 bytes cut off the front, and this
  // is the size of the rest. A gzip stream's header and trailer alone take 18 bytes, so the
  // subtraction cannot wrap.
  std::snprintf(rest_size, sizeof rest_size, "%zx", zipped.size() - 10);
  // Two chunks, the second with an extension, then a trailer.
  const std::string chunked_zip = "a\r\n" + zipped.substr(0, 10) + "\r\n" + rest_size +
                                  ";ext=1\r\n" + zipped.substr(10) + "\r\n0\r\nT: v\r\n\r\n";
  // Several cases pass only if the right framing wins. The 304 announces 9 bytes that never come,
  // "until the end" has neither a length nor chunks, and the last body merely starts like gzip, so
  // decoding it would fail.
  const struct {
    std::string name, response;
    int status;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", 200},
      {"redirect", "HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", 301},
      {"until the end", "HTTP/1.0 500 Oops\r\n\r\nwhatever comes", 500},
      {"no body whatever it says", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", 304},
      {"interim first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Nope\r\nContent-Length: 1\r\n\r\nx", 404},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200},
      {"gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: " +
           std::to_string(zipped.size()) + "\r\n\r\n" + zipped,
       200},
      {"chunked gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_zip,
       200},
      {"empty gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", 200},
      {"not gzip unless it says so", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\x1f\x8bxx", 200},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split every line end, chunk size and gzip field across reads; the large
    // piece lets a read take as much as the reader has room for. Each run needs a new source,
    // since a source is used up by reading.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
      PiecesSource source(c.response, piece);
      const auto status = readResponse(source);
      ASSERT_TRUE(status) << c.name << " in pieces of " << piece << ": "
                          << status.error().message();
      EXPECT_EQ(*status, c.status) << c.name;
    }
  }
}

TEST(ResponseReaderTest, FailsInTheHeadOrTheBodyWhereTheFaultIs) {
  std::string corrupt = gzipped(std::string(5000, 'c'));
  // The XOR flips four bits, so the byte is sure to change while the length stays the same. The
  // framing therefore holds and only the decoding can fail.
  corrupt[corrupt.size() / 2] ^= 0x55;
  // `error` is the start of the expected message, which leaves the wording after "gzip: " open.
  // Input that ends before its first byte gives "EOF", while a head or body that has begun gives
  // "unexpected EOF".
  const struct {
    std::string name, response, error;
  } cases[] = {
      {"nothing", "", "head: EOF"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "head: malformed HTTP response \"SSH-2.0-x\""},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", "head: malformed HTTP status code \"2x0\""},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-", "head: unexpected EOF"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "head: bad Content-Length \"-1\""},
      {"bad header", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
       "head: malformed MIME header line: no colon"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort",
       "body: unexpected EOF"},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "body: unexpected EOF"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "body: invalid byte in chunk length"},
      {"corrupt gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(corrupt.size()) + "\r\n\r\n" + corrupt,
       "body: gzip: "},
  };
  for (const auto& c : cases) {
    PiecesSource source(c.response, 7);
    const auto status = readResponse(source);
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(status.error().message().starts_with(c.error))
        << c.name << ": " << status.error().message();
  }
}

TEST(ResponseReaderTest, PassesOnTheSourcesReadError) {
  // Only 3 of the 100 announced bytes arrive before the failure, so the source's own error must
  // win over the "unexpected EOF" that a plain end would give here.
  PiecesSource source("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", 1 << 20,
                      Error("read tcp: i/o timeout"));
  const auto status = readResponse(source);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "body: read tcp: i/o timeout");
}

TEST(ResponseReaderTest, ARunawayHeadIsCutOff) {
  // The x's alone fill kMaxHead, and the status line with its CRLF (17 bytes) and "X: " (3 bytes)
  // take the head 20 bytes over it. No line end follows, so the limit has to stop the reader
  // before the input runs out.
  PiecesSource source("HTTP/1.1 200 OK\r\nX: " + std::string(ResponseReader::kMaxHead, 'x'),
                      1 << 20);
  const auto status = readResponse(source);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "head: line too long");
}

}  // namespace
}  // namespace quellmark::probe
