/*
 * Plays the plain-text exchange that comes before a TLS handshake, one table step after another.
 * startTLS finds the protocol's steps, and the first read, match or write that fails ends the
 * dialogue with its error. Awaited lines come through one LineReader, while awaited bytes are read
 * from the connection itself. What is exchanged goes both to the debug log and to the trace.
 */
#include "probe/starttls.h"

#include <regex>

#include "base/format.h"
#include "log/logger.h"
#include "probe/failure_reasons.h"
#include "probe/line_reader.h"
#include "probe/peer_lines.h"
#include "probe/starttls_dialogues.h"

// As in tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::probe {
namespace {

// Lets a LineReader draw on a Connection. It holds only a reference, so the connection must
// outlive it.
class ConnectionSource : public LineReader::Source {
 public:
  explicit ConnectionSource(Connection& connection) : connection_(connection) {}
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer) override {
    return connection_.ReadSome(buffer);
  }

 private:
  Connection& connection_;
};

// Takes lines until one matches `pattern`.
boost::asio::awaitable<Status> expectLine(LineReader& reader, const std::string& pattern,
                                          PeerLineLog& logged, ProbeTrace& trace) {
  bool matched = false;
  while (auto line = co_await reader.Next()) {
    // Admit() decides only about the log; the trace is told of the line either way.
    if (logged.Admit()) log::Debugf("read line: %s", CutForLog(*line));
    if (trace.Telling()) trace.Tell(Sprintf("S: %q", CutForLog(*line)));
    auto matches = lineMatches(pattern, *line);
    if (!matches) co_return std::unexpected(matches.error());
    if (*matches) {
      log::Debugf("regex: %s matched: %s", pattern, CutForLog(*line));
      matched = true;
      break;
    }
  }
  // A failed read wins even over a match: the line may have come with the error.
  if (reader.Err()) co_return std::unexpected(*reader.Err());
  // Once the input has ended the reader holds no current line, so nothing follows
  // the pattern in the message.
  if (!matched) {
    co_return Fail(Sprintf("regex: %s didn't match: %s", pattern, ""),
                   Reason(kNoReplyReasons, "no reply matching " + pattern));
  }
  co_return Status{};
}

// Reads past the LineReader: bytes that it has already taken from the connection are not seen
// here. The one dialogue that awaits bytes, postgres, awaits no lines.
boost::asio::awaitable<Status> expectBytes(Connection& connection, const std::string& expected,
                                           ProbeTrace& trace) {
  // The string's size tells ReadFull how much to wait for: one byte for postgres's "S".
  std::string read(expected.size(), '\0');
  if (auto filled = co_await connection.ReadFull(read); !filled) co_return filled;
  log::Debugf("read bytes: %x", read);
  if (trace.Telling()) trace.Tell(Sprintf("S: bytes %x", read));
  if (read != expected) {
    co_return Fail(Sprintf("read bytes %x didn't match with expected bytes %x", read, expected),
                   reasons::kBytesMismatch);
  }
  log::Debugf("expected bytes %x matched with read bytes %x", expected, read);
  co_return Status{};
}

}  // namespace

Result<bool> lineMatches(std::string_view pattern, std::string_view line) {
  // std::regex reports a bad pattern by throwing, and the search may throw as well, so both stand
  // inside the try and callers see only a Result.
  try {
    const std::regex compiled(pattern.begin(), pattern.end());
    return std::regex_search(line.begin(), line.end(), compiled);
  } catch (const std::regex_error& error) {
    return Fail(Sprintf("error parsing regexp %q: %s", pattern, error.what()),
                reasons::kBadPattern);
  }
}

boost::asio::awaitable<Status> startTLS(Connection& connection, std::string protocol,
                                        ProbeTrace* told) {
  // Stands in when the caller gives no trace, so the steps below need no null test.
  ProbeTrace untold;
  ProbeTrace& trace = told != nullptr ? *told : untold;
  const DialogueTable& dialogues = StartTLSDialogues();
  const auto found = dialogues.find(protocol);
  if (found == dialogues.end()) {
    co_return Fail(Sprintf("STARTTLS is not supported for %s", protocol),
                   reasons::kStartTLSNotSupported);
  }

  // One reader serves all steps because it may read ahead. When imap's capability line and the OK
  // after it arrive together, the first step takes one and the next step finds the other still
  // buffered; a new reader for each step would lose it.
  ConnectionSource source(connection);
  LineReader reader(source);
  PeerLineLog logged;
  // An empty field means there is nothing to do, so a step may fill just one of the four.
  for (const queryResponse& step : found->second) {
    if (!step.expect.empty()) {
      if (auto expected = co_await expectLine(reader, step.expect, logged, trace); !expected) {
        co_return expected;
      }
    }
    if (!step.expectBytes.empty()) {
      if (auto expected = co_await expectBytes(connection, step.expectBytes, trace); !expected) {
        co_return expected;
      }
    }
    if (!step.send.empty()) {
      log::Debugf("sending line: %s", step.send);
      if (trace.Telling()) trace.Tell(Sprintf("C: %q", step.send));
      if (auto sent = co_await connection.Write(step.send + "\r\n"); !sent) co_return sent;
    }
    if (!step.sendBytes.empty()) {
      log::Debugf("sending bytes: %x", step.sendBytes);
      if (trace.Telling()) trace.Tell(Sprintf("C: bytes %x", step.sendBytes));
      if (auto sent = co_await connection.Write(step.sendBytes); !sent) co_return sent;
    }
  }
  co_return Status{};
}

}  // namespace quellmark::probe
