/*
 * Drives LineReader over scripted input and compares the lines it yields, the error it keeps and,
 * where it matters, how often it read. Each test builds a source from chunks, wraps it in a
 * reader, then pulls lines through the fixture, which runs the reader's coroutine to completion on
 * its own io_context. The chunk borders decide what a single read can return, so they are part of
 * each test's input.
 */
#include "probe/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <vector>

namespace quellmark::probe {
namespace {

namespace asio = boost::asio;

// Hands out its chunks one read at a time (cut to the reader's buffer), then the
// end of input or `failure`.
class ScriptedSource : public LineReader::Source {
 public:
  explicit ScriptedSource(std::vector<std::string> chunks, std::optional<Error> failure = {})
      : chunks_(std::move(chunks)), failure_(std::move(failure)) {}

  // Skips empty chunks first, because a count of 0 means the end of input. At the end each further
  // call repeats the same answer, and it counts in `reads` too.
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer) override {
    ++reads;
    while (next_ < chunks_.size() && chunks_[next_].empty()) ++next_;
    if (next_ == chunks_.size()) {
      if (failure_) co_return std::unexpected(*failure_);
      co_return 0;
    }
    std::string& chunk = chunks_[next_];
    const std::size_t count = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), count, buffer.begin());
    // What did not fit the buffer stays at the front of the chunk for the next read; a chunk used
    // up is left empty and skipped then.
    chunk.erase(0, count);
    co_return count;
  }

  int reads = 0;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  std::optional<Error> failure_;
};

class LineReaderTest : public testing::Test {
 protected:
  std::optional<std::string> next(LineReader& reader) {
    auto line = asio::co_spawn(io_, reader.Next(), asio::use_future);
    io_.run();
    // run() leaves the context stopped once its work is done; without the restart, the next call's
    // run() would return at once and get() would wait forever.
    io_.restart();
    return line.get();
  }

  std::vector<std::string> all(LineReader& reader) {
    std::vector<std::string> lines;
    while (auto line = next(reader)) lines.push_back(*line);
    return lines;
  }

  asio::io_context io_;
};

using Lines = std::vector<std::string>;

TEST_F(LineReaderTest, SplitsAtLineFeedsAndRemovesOneCarriageReturnBeforeThem) {
  // The third line arrives as \r\r\n: one \r goes with the line feed, the other stays as content.
  ScriptedSource source({"220 mail ESMTP\r\n250-a\n\r\r\n", "250 b\r\r\n"});
  LineReader reader(source);
  EXPECT_EQ(all(reader), (Lines{"220 mail ESMTP", "250-a", "\r", "250 b\r"}));
  EXPECT_FALSE(reader.Err());
}

TEST_F(LineReaderTest, DeliversTheUnterminatedRestWhenTheInputEnds) {
  ScriptedSource source({"a\nb", "c\r"});
  LineReader reader(source);
  // The final \r stays, since no line feed follows it.
  EXPECT_EQ(all(reader), (Lines{"a", "bc\r"}));
  EXPECT_FALSE(reader.Err());
}

TEST_F(LineReaderTest, JoinsLinesThatArriveInPieces) {
  ScriptedSource source({"22", "0 h", "i\r", "\n", "OK\n"});
  LineReader reader(source);
  EXPECT_EQ(all(reader), (Lines{"220 hi", "OK"}));
}

TEST_F(LineReaderTest, KeepsWhatItReadBeyondALineForTheNextCall) {
  ScriptedSource source({"one\ntwo\nthree"});
  LineReader reader(source);
  EXPECT_EQ(next(reader), "one");
  EXPECT_EQ(next(reader), "two");
  // Both lines came out of the first read; "three" has no line end, so only the third call must
  // read again.
  EXPECT_EQ(source.reads, 1);
  EXPECT_EQ(next(reader), "three");
  EXPECT_EQ(next(reader), std::nullopt);
}

TEST_F(LineReaderTest, AfterAReadErrorDeliversWhatItHoldsThenStops) {
  ScriptedSource source({"a\nb\nc"}, Error("read tcp: connection reset by peer"));
  LineReader reader(source);
  EXPECT_EQ(all(reader), (Lines{"a", "b", "c"}));
  ASSERT_TRUE(reader.Err());
  EXPECT_EQ(reader.Err()->message(), "read tcp: connection reset by peer");
  const int reads = source.reads;
  EXPECT_EQ(next(reader), std::nullopt);
  // The error is final: a further call yields nothing and does not touch the source.
  EXPECT_EQ(source.reads, reads);
}

TEST_F(LineReaderTest, EmptyInputHasNoLines) {
  ScriptedSource source({});
  LineReader reader(source);
  EXPECT_EQ(all(reader), Lines{});
  EXPECT_FALSE(reader.Err());
}

TEST_F(LineReaderTest, ALineMayFillTheBufferWithItsLineEnd) {
  // The limit counts the line end: 65535 bytes and \n, or 65534 and \r\n, make exactly 65536.
  const std::string longest(LineReader::kMaxLine - 1, 'a');
  const std::string longest_with_cr(LineReader::kMaxLine - 2, 'b');
  ScriptedSource source({"x\n", longest + "\n", longest_with_cr + "\r\n", "end"});
  LineReader reader(source);
  EXPECT_EQ(all(reader), (Lines{"x", longest, longest_with_cr, "end"}));
  EXPECT_FALSE(reader.Err());
}

TEST_F(LineReaderTest, ALongerLineEndsTheLinesWithAnError) {
  struct Case {
    std::string name, input;
  } cases[] = {
      {"no line end", std::string(LineReader::kMaxLine, 'a')},
      {"LF one byte late", std::string(LineReader::kMaxLine, 'a') + "\n"},
      {"CR LF one byte late", std::string(LineReader::kMaxLine - 1, 'a') + "\r\n"},
  };
  // In each case the first line feed after "first" is byte 65537 of its line, for "no line end"
  // the one that opens the next chunk. "later" must not come out after the error.
  for (const Case& c : cases) {
    ScriptedSource source({"first\n", c.input, "\nlater\n"});
    LineReader reader(source);
    EXPECT_EQ(all(reader), Lines{"first"}) << c.name;
    ASSERT_TRUE(reader.Err()) << c.name;
    EXPECT_EQ(reader.Err()->message(), "line too long: no line end within 65536 bytes") << c.name;
  }
}

}  // namespace
}  // namespace quellmark::probe
