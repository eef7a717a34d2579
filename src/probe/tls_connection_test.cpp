/*
 * Runs a real client connection against a loopback server that asks for a given number of
 * renegotiations, and checks what both ends saw under each policy. readAll is the client as one
 * coroutine: dial, handshake, then read to the end, passing on the first error. The test runs it
 * on an io_context of its own and takes its result from a future.
 */
#include "probe/tls_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "probe/dial.h"
#include "probe/test_tls_server.h"

namespace quellmark::probe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Connects without verification under `policy` and reads until the server's
// close_notify: the data, or the error that ended the reading.
asio::awaitable<Result<std::string>> readAll(std::string target, RenegotiationPolicy policy) {
  // One absolute time bounds dialling, handshake and reading together, rather than giving each
  // step 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto connection = co_await Dial(std::move(target), deadline);
  if (!connection) co_return std::unexpected(connection.error());
  if (auto set = connection->SetDeadline(deadline); !set) co_return std::unexpected(set.error());
  TLSClientConfig config;
  config.InsecureSkipVerify = true;
  config.Renegotiation = policy;
  // The TLS connection keeps a reference to *connection, so it is declared later and destroyed
  // first.
  auto tls = TLSConnection::New(*connection, config);
  if (!tls) co_return std::unexpected(tls.error());
  if (auto handshake = co_await (*tls)->Handshake(); !handshake) {
    co_return std::unexpected(handshake.error());
  }
  std::string data;
  char buffer[64];
  for (;;) {
    auto count = co_await (*tls)->ReadSome(buffer);
    if (!count) co_return std::unexpected(count.error());
    if (*count == 0) co_return data;
    data.append(buffer, *count);
  }
}

TEST(TLSConnectionTest, RenegotiationPolicies) {
  constexpr std::string_view kRefused = "tls: renegotiation requested by the server refused";
  struct Case {
    RenegotiationPolicy policy;
    int requests;
    std::string_view server;  // how far the server got
    bool accepted;            // whether the client read "done"
  } cases[] = {
      {RenegotiationPolicy::kNever, 0, "sent done", true},
      {RenegotiationPolicy::kNever, 1, "renegotiation 1 refused: no renegotiation", false},
      {RenegotiationPolicy::kOnce, 1, "sent done", true},
      {RenegotiationPolicy::kOnce, 2, "renegotiation 2 refused: no renegotiation", false},
      {RenegotiationPolicy::kFreely, 3, "sent done", true},
  };
  // With kOnce and two requests, the first raises the client's count to 1, which is within its
  // limit of 1; the second makes it 2, so the client sends the alert and fails.
  for (const Case& c : cases) {
    const std::string name = "policy " + std::to_string(static_cast<int>(c.policy)) + ", " +
                             std::to_string(c.requests) + " requests";
    LoopbackTLSServer server(c.requests);
    asio::io_context io;
    auto read = asio::co_spawn(io, readAll(server.Target(), c.policy), asio::use_future);
    // co_spawn only queues the coroutine; this runs it to its end on the current thread. Without
    // it, read.get() would wait forever.
    io.run();
    const Result<std::string> got = read.get();
    EXPECT_EQ(server.Outcome(), c.server) << name;
    if (c.accepted) {
      ASSERT_TRUE(got) << name << ": " << got.error().message();
      EXPECT_EQ(*got, "done") << name;
    } else {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error().message(), kRefused) << name;
    }
  }
}

}  // namespace
}  // namespace quellmark::probe
