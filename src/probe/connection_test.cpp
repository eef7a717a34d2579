#include "probe/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "probe/dial.h"

namespace quellmark::probe {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::steady_clock;

// A peer on loopback that writes as fast as the connection takes it, until told to
// stop, so that a read never has to wait.
class Firehose {
 public:
  Firehose() : acceptor_(service_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      tcp::socket peer = acceptor_.accept();
      const std::string chunk(16384, 'x');
      boost::system::error_code error;
      while (!stop_ && !error) asio::write(peer, asio::buffer(chunk), error);
    });
  }
  ~Firehose() {
    stop_ = true;
    thread_.join();
  }
  std::string Target() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::io_context service_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Reads until a read fails; the failure.
asio::awaitable<std::string> readUntilFailure(std::string target,
                                              steady_clock::time_point deadline) {
  auto connection = co_await Dial(target, deadline);
  if (!connection) co_return connection.error().message();
  if (auto set = connection->SetDeadline(deadline); !set) co_return set.error().message();
  std::array<char, 4096> buffer;
  for (;;) {
    auto read = co_await connection->ReadSome(buffer);
    if (!read) co_return read.error().message();
    if (*read == 0) co_return "EOF";
  }
}

TEST(ConnectionTest, TheDeadlineEndsReadsFromAPeerThatNeverPauses) {
  Firehose peer;
  // One thread, as the service runs each connection: nothing else wakes the stream's timer.
  asio::io_context loop;
  const auto started = steady_clock::now();
  auto failure = asio::co_spawn(
      loop, readUntilFailure(peer.Target(), started + std::chrono::milliseconds(300)),
      asio::use_future);
  loop.run();
  EXPECT_NE(failure.get().find("i/o timeout"), std::string::npos);
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(5));
}

enum class Step { kRead, kWrite };

// Takes one turn of the loop, during which no operation listens for a cancellation,
// then reads or writes as the probers do: errors as values, not exceptions.
asio::awaitable<std::string> stepAfterATurn(Connection& connection, Step step) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (step == Step::kWrite) {
    const Status written = co_await connection.Write("x");
    co_return written ? "written" : written.error().message();
  }
  std::array<char, 16> buffer;
  const Result<std::size_t> read = co_await connection.ReadSome(buffer);
  co_return read ? "read " + std::to_string(*read) : read.error().message();
}

// A client that leaves while its probe's last operation has completed and the next one
// has not begun: against a silent peer, a read begun then would wait for ever.
TEST(ConnectionTest, ACancellationBetweenTwoOperationsEndsTheNext) {
  for (const Step step : {Step::kRead, Step::kWrite}) {
    SCOPED_TRACE(step == Step::kRead ? "read" : "write");
    asio::io_context loop;
    tcp::acceptor listener(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(loop);
    client.connect(listener.local_endpoint());
    tcp::socket silent = listener.accept();
    Connection connection{boost::beast::tcp_stream(std::move(client))};

    asio::cancellation_signal client_left;
    std::optional<std::string> outcome;
    asio::co_spawn(loop, stepAfterATurn(connection, step),
                   asio::bind_cancellation_slot(
                       client_left.slot(),
                       [&](std::exception_ptr, std::string ended) { outcome = std::move(ended); }));
    // Queued before the coroutine's turn ends, so it comes while nothing listens.
    asio::post(loop, [&] { client_left.emit(asio::cancellation_type::terminal); });
    loop.run_for(std::chrono::seconds(2));
    // A read still waiting ends with the peer, so that the loop can finish.
    silent.close();
    loop.run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_NE(outcome->find("operation was canceled"), std::string::npos) << *outcome;
  }
}

}  // namespace
}  // namespace quellmark::probe
