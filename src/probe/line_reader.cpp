/*
 * Cuts a byte stream into lines held in one buffer. Next serves what is held first and calls fill
 * only when no LF is there; fill makes room and reads once, noting an end or error in `ended_` for
 * Next to act on.
 */
#include "probe/line_reader.h"

#include <algorithm>

#include "probe/failure_reasons.h"

namespace quellmark::probe {
namespace {

constexpr std::size_t kFirstBufferSize = 4096;

}  // namespace

boost::asio::awaitable<std::optional<std::string>> LineReader::Next() {
  while (!exhausted_) {
    const std::string_view held(buffer_.data() + start_, end_ - start_);
    if (const std::size_t lf = held.find('\n'); lf != std::string_view::npos) {
      std::string_view line = held.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start_ += lf + 1;
      co_return std::string(line);
    }
    if (ended_) {
      exhausted_ = true;
      if (!held.empty()) co_return std::string(held);
      break;
    }
    // Must precede fill: a full buffer of kMaxLine cannot grow, and a read into an empty span
    // could return 0 and pass for the end.
    if (held.size() == kMaxLine) {
      error_ = Error("line too long: no line end within 65536 bytes", reasons::kLineTooLong);
      exhausted_ = true;
      break;
    }
    co_await fill();
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> LineReader::fill() {
  // Move what is held to the front, and grow only when that leaves no room.
  if (start_ > 0) {
    std::copy(buffer_.begin() + start_, buffer_.begin() + end_, buffer_.begin());
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buffer_.size()) {
    // Doubles from 4096 up to 65536, so `subspan(end_)` below is not empty.
    buffer_.resize(std::min(kMaxLine, std::max(kFirstBufferSize, 2 * buffer_.size())));
  }
  auto count = co_await source_.ReadSome(std::span(buffer_).subspan(end_));
  if (!count) {
    error_ = count.error();
    ended_ = true;
  } else if (*count == 0) {
    ended_ = true;
  } else {
    end_ += *count;
  }
}

}  // namespace quellmark::probe
