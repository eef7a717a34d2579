/*
 * Tests the pattern matching, the cutting of logged lines and a dialogue whose write fails. The
 * first two are tables of inputs and results. The last plays the server with plain sockets on the
 * loopback interface, all on one thread, so the order of its calls matters.
 */
#include "probe/starttls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "probe/peer_lines.h"

namespace quellmark::probe {
namespace {

TEST(LineMatchesTest, APatternMatchesAnyPartUnlessAnchored) {
  struct Case {
    std::string_view pattern, line;
    bool matches;
  } cases[] = {
      {"^220", "220 mx ESMTP", true},
      {"^220", " 220", false},
      {"^250(-| )STARTTLS", "250-STARTTLS", true},
      {"^250(-| )STARTTLS", "250 STARTTLS", true},
      {"^250(-| )STARTTLS", "250-8BITMIME", false},
      {"OK", "+OK POP3 ready", true},
      {"OK", "* OK IMAP4rev1", true},
      {"OK", ". OK done", true},
      {"STARTTLS", "* CAPABILITY IMAP4rev1 STARTTLS", true},
      {"^234", "220-more", false},
  };
  for (const Case& c : cases) {
    const auto got = lineMatches(c.pattern, c.line);
    ASSERT_TRUE(got) << c.pattern;
    EXPECT_EQ(*got, c.matches) << c.pattern << " on " << c.line;
  }
}

// Only the start of the message is compared, because the rest is std::regex_error's own text,
// which differs between standard libraries.
TEST(LineMatchesTest, APatternThatDoesNotCompileFails) {
  const auto got = lineMatches("^250(", "250 STARTTLS");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("error parsing regexp \"^250(\": "))
      << got.error().message();
}

// A peer's line is cut to what 1 KiB of log text holds, control characters counted as
// the escapes the log shows, and never inside a UTF-8 character.
TEST(CutForLogTest, LinesBeyondTheLimitAreCutAndMarked) {
  const std::string long_line(65000, 'x');
  // After 1022 letters two bytes of room are left, too few for the escape of ESC, so that one byte
  // is cut. After 1023 one is left, too little for the two-byte character, so both its bytes are
  // cut and counted.
  const struct {
    std::string line, want;
  } cases[] = {
      {"220 mx ESMTP", "220 mx ESMTP"},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1024, 'a') + "... (1 more bytes)"},
      {long_line, std::string(1024, 'x') + "... (63976 more bytes)"},
      // 1020 + "\r" + 2 bytes: a CR takes two.
      {std::string(1020, 'a') + "\r\r\r", std::string(1020, 'a') + "\r\r... (1 more bytes)"},
      {std::string(1022, 'a') + "\x1b", std::string(1022, 'a') + "... (1 more bytes)"},
      {std::string(1023, 'a') + "\xc3\xa9", std::string(1023, 'a') + "... (2 more bytes)"},
  };
  // The size identifies a failed case, as the lines themselves are too long to tell apart.
  for (const auto& c : cases) EXPECT_EQ(CutForLog(c.line), c.want) << c.line.size();
}

// The server greets and resets the connection before the client reads anything: the
// greeting still arrives, and the answer to it cannot be written.
TEST(StartTLSTest, AFailedWriteEndsTheDialogueWithTheWriteError) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The port was left at 0, so bind picked a free one; this call reads it back for the client.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  // The connection completes through the listen backlog, so this blocking call returns before
  // accept is reached.
  stream.socket().connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                         ntohs(address.sin_port)));
  const int server = accept(listener, nullptr, nullptr);
  ASSERT_EQ(send(server, "220 hi\r\n", 8, 0), 8);
  // Lingering for zero seconds makes close() send a reset instead of an orderly end.
  const linger reset{1, 0};
  setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(server);
  close(listener);
  // Waits up to five seconds for the reset to reach the client. Without this the write could come
  // first and succeed, and the dialogue would fail elsewhere. It must also precede the move of
  // `stream` into the connection.
  pollfd client{stream.socket().native_handle(), POLLRDHUP, 0};
  ASSERT_EQ(poll(&client, 1, 5000), 1);

  Connection connection(std::move(stream));
  auto started = boost::asio::co_spawn(io, startTLS(connection, "smtp"), boost::asio::use_future);
  // Runs the coroutine to its end on this thread, so the future is ready afterwards; calling get()
  // first would wait forever.
  io.run();
  const Status status = started.get();
  ASSERT_FALSE(status);
  // The port after the address is chosen by the system, so the comparison stops before it.
  EXPECT_TRUE(status.error().message().starts_with("write tcp 127.0.0.1:"))
      << status.error().message();
}

}  // namespace
}  // namespace quellmark::probe
