#include "probe/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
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

}  // namespace
}  // namespace quellmark::probe
