#include "http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/request_head.h"

namespace quellmark::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A blocking loopback client whose every read gives up after five seconds.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    const timeval limit{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  void Send(std::string_view path) {
    SendRaw("GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n");
  }

  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(sent, 0);
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // One whole response, head and body, or what arrived before the connection ended.
  std::string ReadResponse() {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!readMore(head)) return head;
    }
    const std::size_t length_at = head.find("Content-Length: ");
    const std::size_t body_at = head.find("\r\n\r\n") + 4;
    const std::size_t length =
        length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
    while (head.size() < body_at + length) {
      if (!readMore(head)) break;
    }
    return head;
  }

  // Whether the server closes the connection (rather than the read timing out).
  bool SeesClose() {
    char byte;
    const ssize_t read = recv(fd_, &byte, 1, 0);
    return read == 0 || (read < 0 && errno == ECONNRESET);
  }

 private:
  bool readMore(std::string& into) {
    char chunk[4096];
    const ssize_t read = recv(fd_, chunk, sizeof chunk, 0);
    if (read <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(read));
    return true;
  }

  int fd_;
  bool connected_ = false;
};

// A loopback port that was free a moment ago.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// An event loop run by a thread of its own until the object ends, as the exporter's
// loops are (service/io_runtime.h): what is left queued then is dropped.
class LoopThread {
 public:
  LoopThread() = default;
  ~LoopThread() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  asio::io_context& Context() { return context_; }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(context_);
  std::jthread thread_{[this] { context_.run(); }};
};

// A server on an event loop's thread with "/" answering at once and "/slow"
// after `slow_for`.
class HttpServerShutdownTest : public testing::Test {
 protected:
  void Serve(std::chrono::milliseconds slow_for, const RequestHeadLimits* limits = nullptr) {
    router_.Handle("/", [](const Request&, Response& response) -> asio::awaitable<void> {
      response.body = "ok";
      co_return;
    });
    router_.Handle("/slow",
                   [slow_for](const Request&, Response& response) -> asio::awaitable<void> {
                     asio::steady_timer timer(co_await asio::this_coro::executor, slow_for);
                     co_await timer.async_wait(asio::use_awaitable);
                     response.body = "slow";
                   });
    port_ = freePort();
    server_ =
        std::make_unique<HttpServer>("127.0.0.1:" + std::to_string(port_), router_, middlewares_);
    if (limits != nullptr) server_->SetRequestHeadLimits(*limits);
    served_ = asio::co_spawn(loop_.Context(), server_->ListenAndServe(), asio::use_future);
    for (int i = 0; i < 500 && !Client(port_).Connected(); ++i) std::this_thread::sleep_for(10ms);
  }

  Router router_;
  std::vector<Middleware> middlewares_;
  LoopThread loop_;
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::future<Status> served_;
};

// Clients on their own threads keep connections alive and idle, one request is still
// running, and another thread shuts the server down: the running request is answered
// and its connection closed, idle connections close at once, and serving ends.
TEST_F(HttpServerShutdownTest, ClosesIdleConnectionsAndWaitsForRunningRequests) {
  Serve(300ms);
  constexpr int kClients = 4;
  std::atomic<int> idle = 0;
  std::vector<std::jthread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      Client client(port_);
      ASSERT_TRUE(client.Connected());
      for (int i = 0; i < 20; ++i) {
        client.Send("/");
        ASSERT_TRUE(client.ReadResponse().ends_with("\r\n\r\nok"));
      }
      ++idle;
      EXPECT_TRUE(client.SeesClose());
    });
  }
  std::promise<std::string> slow_reply;
  clients.emplace_back([&] {
    Client client(port_);
    client.Send("/slow");
    slow_reply.set_value(client.ReadResponse());
    EXPECT_TRUE(client.SeesClose());
  });
  while (idle < kClients) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // the slow request has arrived

  EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 5s));
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served_.get());
  const std::string reply = slow_reply.get_future().get();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nslow")) << reply;
  clients.clear();
  EXPECT_FALSE(Client(port_).Connected());
}

TEST_F(HttpServerShutdownTest, ReportsRequestsStillRunningAtTheDeadline) {
  Serve(1s);
  Client client(port_);
  client.Send("/slow");
  std::this_thread::sleep_for(100ms);

  const auto shut = server_->Shutdown(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().message(), "context deadline exceeded");
  // The request is left to end on its own.
  EXPECT_TRUE(client.ReadResponse().ends_with("\r\n\r\nslow"));
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served_.get());
}

// A head has its time limit from its first byte; a connection idle before it has none.
TEST_F(HttpServerShutdownTest, AHeadNotCompleteWithinItsTimeLimitIsCut) {
  RequestHeadLimits limits;
  limits.time = 300ms;
  Serve(0ms, &limits);

  Client slow(port_);
  Client idle(port_);
  const auto started = std::chrono::steady_clock::now();
  slow.SendRaw("GET / HTTP/1.1\r\nHost: test\r\n");
  EXPECT_TRUE(slow.SeesClose());
  const auto cut_after = std::chrono::steady_clock::now() - started;
  EXPECT_GE(cut_after, 300ms);
  EXPECT_LT(cut_after, 2s);

  // Idle for longer than the limit, then a head well within it.
  std::this_thread::sleep_for(200ms);
  idle.SendRaw("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  idle.SendRaw("Host: test\r\n\r\n");
  EXPECT_TRUE(idle.ReadResponse().ends_with("\r\n\r\nok"));
  // And the next head of the same connection has its own time.
  std::this_thread::sleep_for(400ms);
  idle.Send("/");
  EXPECT_TRUE(idle.ReadResponse().ends_with("\r\n\r\nok"));
}

// Heads beyond their own bytes draw from one budget: while one large head holds most
// of it, another is refused with 431, small ones go on, and the budget is whole again
// once the large head has been read.
TEST_F(HttpServerShutdownTest, IncompleteHeadsShareOneBoundOfMemory) {
  RequestHeadLimits limits;
  limits.own_bytes = 16 * 1024;
  limits.shared_bytes = 256 * 1024;
  Serve(0ms, &limits);
  const auto padded = [](std::size_t bytes) {
    return "GET / HTTP/1.1\r\nHost: test\r\nX-Pad: " + std::string(bytes, 'p') + "\r\n";
  };

  Client large(port_);
  large.SendRaw(padded(200 * 1024));  // holds 256 KiB: 240 KiB of the budget
  std::this_thread::sleep_for(200ms);
  Client refused(port_);
  refused.SendRaw(padded(100 * 1024));
  EXPECT_TRUE(
      refused.ReadResponse().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  Client small(port_);
  small.SendRaw(padded(8 * 1024) + "\r\n");
  EXPECT_TRUE(small.ReadResponse().ends_with("\r\n\r\nok"));

  large.SendRaw("\r\n");
  EXPECT_TRUE(large.ReadResponse().ends_with("\r\n\r\nok"));
  for (int i = 0; i < 2; ++i) {
    Client again(port_);
    again.SendRaw(padded(200 * 1024) + "\r\n");
    EXPECT_TRUE(again.ReadResponse().ends_with("\r\n\r\nok")) << i;
  }
}

}  // namespace
}  // namespace quellmark::http
