/*
 * Reads an HTTP/1.x response from a byte source, first the head and then the body, which is
 * checked for its framing and thrown away. Everything goes through one buffer: fill() appends to
 * it, while line() and some() take from its front by moving start_. ReadHead has to run before
 * DrainBody, which needs the framing it found and whose first bytes may already be in the buffer.
 * Failures carry a Reason of the catalogue, or are passed on from the source or the gzip decoder.
 */
#include "probe/http_response.h"

#include <algorithm>
#include <charconv>
#include <span>

#include "base/ascii.h"
#include "base/format.h"
#include "base/gzip.h"
#include "probe/failure_reasons.h"

// As in tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::probe {

namespace asio = boost::asio;

namespace {

// The room fill() adds to the buffer for one read.
constexpr std::size_t kReadSize = 16384;
// A chunk-size line, its extensions included, and each trailer line.
constexpr std::size_t kMaxChunkLine = 4096;

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

// A decimal or hexadecimal number that fills all of `text`.
std::optional<std::uint64_t> parseNumber(std::string_view text, int base) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  // from_chars takes no sign for an unsigned type and no "0x", so "-1", "+5" and "0x10" fail, as
  // do an empty text and a value above 64 bits.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// A failure whose message is its reason.
std::unexpected<Error> failWith(const Reason& reason) {
  return Fail(std::string(reason.Text()), reason);
}

// Sets the framing that one header line gives the head.
Status applyHeader(std::string_view line, ResponseHead& head) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail(Sprintf("malformed MIME header line: %s", line), reasons::kMalformedHeaderLine);
  }
  const std::string name = ToLowerASCII(line.substr(0, colon));
  const std::string_view value = trimSpace(line.substr(colon + 1));
  if (name == "content-length") {
    const auto length = parseNumber(value, 10);
    // A repeated header is accepted when it gives the same number; 5 and then 6 would leave the
    // end of the body in doubt.
    if (!length || (head.ContentLength && *head.ContentLength != *length)) {
      return Fail(Sprintf("bad Content-Length %q", value), reasons::kBadContentLength);
    }
    head.ContentLength = length;
  } else if (name == "transfer-encoding") {
    // A list such as "gzip, chunked" is refused too: only plain chunked framing can be undone
    // here.
    if (!equalFold(value, "chunked")) {
      return Fail(Sprintf("unsupported transfer encoding: %q", value),
                  reasons::kUnsupportedTransferEncoding);
    }
    head.Chunked = true;
  } else if (name == "content-encoding") {
    head.Gzip = equalFold(value, "gzip");
  }
  return Status{};
}

// The status code of a status line "HTTP/1.x NNN reason".
Result<int> parseStatusLine(std::string_view line) {
  // "HTTP/1.1 200" is the shortest form, 12 characters: a space at 8, the code at 9 to 11, and a
  // space at 12 if anything follows.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' ')) {
    return Fail(Sprintf("malformed HTTP response %q", line), reasons::kMalformedResponse);
  }
  const auto code = parseNumber(line.substr(9, 3), 10);
  if (!code || *code < 100) {
    return Fail(Sprintf("malformed HTTP status code %q", line.substr(9, 3)),
                reasons::kMalformedStatusCode);
  }
  return static_cast<int>(*code);
}

}  // namespace

// Gives false at the end of the stream. It drops the consumed bytes first, which moves the rest to
// the front, so positions and views taken before the call no longer hold.
asio::awaitable<Result<bool>> ResponseReader::fill() {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t held = buffer_.size();
  buffer_.resize(held + kReadSize);
  auto count = co_await source_.ReadSome(std::span(buffer_).subspan(held));
  buffer_.resize(held + (count ? *count : 0));
  if (!count) co_return std::unexpected(count.error());
  co_return *count > 0;
}

// Takes one line without its LF or CRLF and charges its full length, line feed included, to
// `budget`: with 2 left, an empty CRLF line just fits and "ab" with its LF does not.
asio::awaitable<Result<std::string>> ResponseReader::line(std::size_t& budget) {
  std::size_t searched = start_;
  for (;;) {
    const std::size_t newline = buffer_.find('\n', searched);
    if (newline != std::string::npos) {
      std::size_t length = newline - start_;
      if (length + 1 > budget) break;
      budget -= length + 1;
      std::string text = buffer_.substr(start_, length);
      start_ = newline + 1;
      if (!text.empty() && text.back() == '\r') text.pop_back();
      co_return text;
    }
    // A line needs a line feed beyond what is held, so it can no longer fit.
    if (buffer_.size() - start_ >= budget) break;
    searched = buffer_.size();
    const std::size_t consumed = start_;
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    // The consumed bytes are gone by now, so an empty buffer means the stream ended between lines,
    // and anything left is a line cut short.
    if (!*more) co_return failWith(buffer_.size() == 0 ? reasons::kEOF : reasons::kUnexpectedEOF);
    // fill() moved the bytes forward by `consumed`: with start_ at 10 and 50 bytes held, the
    // search goes on at 40, not 50.
    searched -= consumed;
  }
  co_return failWith(reasons::kLineTooLong);
}

// Takes at most `most` bytes that are at hand, reading only when none are. The view points into
// the buffer and holds until the next fill(); an empty one means the stream has ended.
asio::awaitable<Result<std::string_view>> ResponseReader::some(std::uint64_t most) {
  if (start_ == buffer_.size()) {
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
  }
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(most, buffer_.size() - start_));
  std::string_view taken(buffer_.data() + start_, count);
  start_ += count;
  co_return taken;
}

asio::awaitable<Result<ResponseHead>> ResponseReader::ReadHead() {
  // One budget for all heads read here, so a server that sends interim responses without end still
  // meets the limit.
  std::size_t budget = kMaxHead;
  for (;;) {
    auto status_line = co_await line(budget);
    if (!status_line) co_return std::unexpected(status_line.error());
    auto status = parseStatusLine(*status_line);
    if (!status) co_return std::unexpected(status.error());
    ResponseHead head;
    head.Status = *status;
    for (;;) {
      auto header = co_await line(budget);
      if (!header) {
        // A stream that ends between two header lines ends inside the head, so it is not a plain
        // EOF.
        if (header.error().message() == "EOF") co_return failWith(reasons::kUnexpectedEOF);
        co_return std::unexpected(header.error());
      }
      if (header->empty()) break;
      if (auto applied = applyHeader(*header, head); !applied) {
        co_return std::unexpected(applied.error());
      }
    }
    // Other 1xx heads are interim and the real response follows them; 101 is final, as the
    // connection leaves HTTP after it.
    if (head.Status >= 200 || head.Status == 101) {
      // Chunked framing overrides a Content-Length sent along with it.
      if (head.Chunked) head.ContentLength.reset();
      co_return head;
    }
  }
}

asio::awaitable<Status> ResponseReader::DrainBody(const ResponseHead& head) {
  // These responses to a GET never carry a body, whatever their headers say.
  if (head.Status == 204 || head.Status == 304 || head.Status < 200) co_return Status{};
  std::optional<GzipDrain> gzip;
  if (head.Gzip) gzip.emplace();
  auto consume = [&](std::string_view bytes) -> Status {
    return gzip ? gzip->Write(bytes) : Status{};
  };

  if (head.Chunked) {
    for (;;) {
      std::size_t budget = kMaxChunkLine;
      auto size_line = co_await line(budget);
      if (!size_line) co_return std::unexpected(size_line.error());
      // An extension is cut off: "1a;name=x" leaves "1a", which is 26 bytes.
      const std::string_view digits =
          trimSpace(std::string_view(*size_line).substr(0, size_line->find(';')));
      const auto size = parseNumber(digits, 16);
      if (!size) co_return failWith(reasons::kBadChunkLength);
      if (*size == 0) break;
      for (std::uint64_t left = *size; left > 0;) {
        auto bytes = co_await some(left);
        if (!bytes) co_return std::unexpected(bytes.error());
        if (bytes->empty()) co_return failWith(reasons::kUnexpectedEOF);
        if (auto consumed = consume(*bytes); !consumed) co_return consumed;
        left -= bytes->size();
      }
      // Just enough for the CRLF that closes a chunk. A longer line fails in line() as too long; a
      // single stray byte before the LF reaches the check below.
      budget = 2;
      auto end = co_await line(budget);
      if (!end) co_return std::unexpected(end.error());
      if (!end->empty()) co_return failWith(reasons::kMalformedChunked);
    }
    // Trailers, up to the empty line that ends them.
    for (;;) {
      std::size_t budget = kMaxChunkLine;
      auto trailer = co_await line(budget);
      if (!trailer) co_return std::unexpected(trailer.error());
      if (trailer->empty()) break;
    }
  } else {
    // Without a length the body runs until the connection ends, so the limit is one that is not
    // reached.
    std::uint64_t left = head.ContentLength.value_or(UINT64_MAX);
    while (left > 0) {
      auto bytes = co_await some(left);
      if (!bytes) co_return std::unexpected(bytes.error());
      if (bytes->empty()) {
        // With Content-Length 10 and only "short" sent, 5 bytes are still due when the stream
        // ends.
        if (head.ContentLength) co_return failWith(reasons::kUnexpectedEOF);
        break;
      }
      if (auto consumed = consume(*bytes); !consumed) co_return consumed;
      left -= bytes->size();
    }
  }
  if (gzip) co_return gzip->Finish();
  co_return Status{};
}

}  // namespace quellmark::probe
