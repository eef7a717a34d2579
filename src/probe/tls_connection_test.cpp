#include "probe/tls_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "probe/dial.h"

namespace quellmark::probe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A TLS 1.2 server in a thread of its own that requests `renegotiations`
// renegotiations after the handshake, serving each one the client accepts, then
// sends "done" and its close_notify. Reports how far it got, and why it stopped.
class RenegotiatingServer {
 public:
  explicit RenegotiatingServer(int renegotiations) : renegotiations_(renegotiations) {
    context_ = SSL_CTX_new(TLS_server_method());
    // RSA: once the client has registered OpenSSL's built-in key methods
    // (builtin_key_methods.h), libssl's server side no longer signs with an EC key.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    SSL_CTX_use_certificate(context_, certificate);
    SSL_CTX_use_PrivateKey(context_, key);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    X509_free(certificate);
    EVP_PKEY_free(key);

    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { outcome_.set_value(serve()); });
  }

  ~RenegotiatingServer() {
    thread_.join();
    close(listener_);
    SSL_CTX_free(context_);
  }

  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Outcome() { return outcome_.get_future().get(); }

 private:
  static bool await(int fd, short events) {
    pollfd entry{fd, events, 0};
    return poll(&entry, 1, 5000) == 1;
  }

  // Repeats `call` on the non-blocking socket until it stops asking for I/O.
  template <typename Call>
  static int repeat(SSL* ssl, int fd, Call call) {
    for (;;) {
      const int returned = call();
      const int error = SSL_get_error(ssl, returned);
      if (error == SSL_ERROR_WANT_READ && await(fd, POLLIN)) continue;
      if (error == SSL_ERROR_WANT_WRITE && await(fd, POLLOUT)) continue;
      return returned;
    }
  }

  std::string serve() {
    if (!await(listener_, POLLIN)) return "no client";
    const int fd = accept(listener_, nullptr, nullptr);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    std::string outcome = "sent done";
    if (repeat(ssl, fd, [&] { return SSL_accept(ssl); }) != 1) outcome = "handshake failed";
    for (int i = 0; i < renegotiations_ && outcome == "sent done"; ++i) {
      SSL_renegotiate(ssl);
      repeat(ssl, fd, [&] { return SSL_do_handshake(ssl); });  // sends the HelloRequest
      // The client's new handshake arrives like application data would.
      while (SSL_renegotiate_pending(ssl) == 1) {
        char byte;
        const int read = SSL_read(ssl, &byte, 1);
        if (read > 0 || SSL_get_error(ssl, read) != SSL_ERROR_WANT_READ ||
            (SSL_renegotiate_pending(ssl) == 1 && !await(fd, POLLIN))) {
          const char* reason = ERR_reason_error_string(ERR_peek_last_error());
          outcome = "renegotiation " + std::to_string(i + 1) +
                    " refused: " + (reason != nullptr ? reason : "connection closed");
          break;
        }
      }
    }
    if (outcome == "sent done") {
      repeat(ssl, fd, [&] { return SSL_write(ssl, "done", 4); });
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    return outcome;
  }

  int renegotiations_;
  SSL_CTX* context_;
  int listener_;
  std::uint16_t port_;
  std::promise<std::string> outcome_;
  std::thread thread_;
};

// Connects without verification under `policy` and reads until the server's
// close_notify: the data, or the error that ended the reading.
asio::awaitable<Result<std::string>> readAll(std::string target, RenegotiationPolicy policy) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto connection = co_await Dial(std::move(target), deadline);
  if (!connection) co_return std::unexpected(connection.error());
  if (auto set = connection->SetDeadline(deadline); !set) co_return std::unexpected(set.error());
  TLSClientConfig config;
  config.InsecureSkipVerify = true;
  config.Renegotiation = policy;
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
  for (const Case& c : cases) {
    const std::string name = "policy " + std::to_string(static_cast<int>(c.policy)) + ", " +
                             std::to_string(c.requests) + " requests";
    RenegotiatingServer server(c.requests);
    asio::io_context io;
    auto read = asio::co_spawn(io, readAll(server.Target(), c.policy), asio::use_future);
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
