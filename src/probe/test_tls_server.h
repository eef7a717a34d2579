// A TLS server on loopback for tests that need a live peer in the test's own process.
#ifndef QUELLMARK_PROBE_TEST_TLS_SERVER_H_
#define QUELLMARK_PROBE_TEST_TLS_SERVER_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

namespace quellmark::probe {

// A self-signed certificate for "localhost", valid for an hour, and its RSA key of
// `bits` bits. RSA: once the client has registered OpenSSL's built-in key methods
// (builtin_key_methods.h), libssl's server side no longer signs with an EC key.
struct SelfSignedLocalhost {
  explicit SelfSignedLocalhost(unsigned bits) {
    key = EVP_RSA_gen(bits);
    certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
  }
  ~SelfSignedLocalhost() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  SelfSignedLocalhost(const SelfSignedLocalhost&) = delete;
  SelfSignedLocalhost& operator=(const SelfSignedLocalhost&) = delete;

  EVP_PKEY* key;
  X509* certificate;
};

// A TLS 1.2 server on a loopback port, in a thread of its own, for `clients` clients
// one after the other, with a self-signed certificate for "localhost": after each
// handshake it requests `renegotiations` renegotiations, serving each one the client
// accepts, then sends "done" and its close_notify. Reports how far it got with the
// first client that it did not get through, and why it stopped. The destructor waits
// for the clients, at most five seconds for each.
class LoopbackTLSServer {
 public:
  explicit LoopbackTLSServer(int renegotiations = 0, int clients = 1)
      : renegotiations_(renegotiations), clients_(clients) {
    // A client that leaves right after its handshake, as a probe does, would end the
    // test process with SIGPIPE when the server writes to it.
    std::signal(SIGPIPE, SIG_IGN);
    context_ = SSL_CTX_new(TLS_server_method());
    const SelfSignedLocalhost credentials(2048);
    SSL_CTX_use_certificate(context_, credentials.certificate);
    SSL_CTX_use_PrivateKey(context_, credentials.key);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);

    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, clients);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      std::string outcome = "sent done";
      for (int i = 0; i < clients_ && outcome == "sent done"; ++i) outcome = serve();
      outcome_.set_value(std::move(outcome));
    });
  }

  ~LoopbackTLSServer() {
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
  int clients_;
  SSL_CTX* context_;
  int listener_;
  std::uint16_t port_;
  std::promise<std::string> outcome_;
  std::thread thread_;
};

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_TEST_TLS_SERVER_H_
