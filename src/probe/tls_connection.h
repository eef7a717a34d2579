// A TLS client connection over a probe's TCP connection.
//
// OpenSSL works on memory buffers here and the connection's owner does the network
// I/O, so every byte goes through the probe's coroutine under its deadline, no
// thread ever blocks, and the driver decides what a renegotiation request or a
// closing alert means. Not thread-safe: one coroutine uses it, on the connection's
// strand.
#ifndef QUELLMARK_PROBE_TLS_CONNECTION_H_
#define QUELLMARK_PROBE_TLS_CONNECTION_H_

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "probe/connection.h"
#include "probe/probe_result.h"
#include "probe/probe_trace.h"
#include "probe/tls_client.h"
#include "probe/tls_config.h"

namespace quellmark::probe {

class TLSConnection {
 public:
  // A client over `connection`, which must outlive it, set up from `config`.
  static Result<std::unique_ptr<TLSConnection>> New(Connection& connection,
                                                    const TLSClientConfig& config);
  TLSConnection(const TLSConnection&) = delete;
  TLSConnection& operator=(const TLSConnection&) = delete;

  // The client handshake. Fails with the TLS client's error, or with the
  // connection's error when a read or write failed; a fatal alert that OpenSSL
  // raised is sent to the peer first.
  boost::asio::awaitable<Status> Handshake();

  // Reads application data, at least one byte; 0 after the peer's close_notify.
  // A server's request to renegotiate is answered by the policy of the
  // configuration: "never" refuses every request and "once" every request after
  // the first, in both cases with a no_renegotiation alert and an error.
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer);
  boost::asio::awaitable<Status> Write(std::string_view data);

  // After a completed handshake, sends a close_notify alert within 5 seconds of
  // its own (replacing the connection's deadline), without waiting for the peer's.
  // Does nothing otherwise. Closing the TCP connection stays the owner's part.
  boost::asio::awaitable<void> Close();

  // The connection state after a successful handshake.
  ConnectionState State() const;

  // Tells `trace` what a handshake that ended, well or not, showed: the certificates
  // the peer sent and the chains that verified them (`verified`, from State(), after a
  // successful one), when the trace has a reader; why verification failed (which is
  // then the probe's failure), and the negotiated version and cipher suite.
  void Report(ProbeTrace& trace, std::vector<CertificateChain> verified = {}) const;

 private:
  TLSConnection(Connection& connection, SSLHandle ssl, const TLSClientConfig& config);

  // How an OpenSSL call ended, as SSL_get_error classifies it.
  enum class Outcome { kDone, kWantRead, kRetry, kClosed, kFailed };

  // Runs `call` (an OpenSSL operation on ssl_, returning its int result) until it
  // completes or the peer's close_notify arrives (kDone or kClosed), feeding it from
  // the network and sending what it writes.
  template <typename Call>
  boost::asio::awaitable<Result<Outcome>> drive(Call call);
  Outcome classify(int returned);
  boost::asio::awaitable<Status> flush();
  boost::asio::awaitable<Status> fill();
  Error failure() const;
  bool verificationFailed() const;
  CertificateChain peerCertificates() const;

  static void onMessage(int write_p, int version, int content_type, const void* message,
                        std::size_t length, SSL* ssl, void* self);

  Connection& connection_;
  SSLHandle ssl_;
  BIO* network_in_;   // owned by ssl_: what arrived from the peer
  BIO* network_out_;  // owned by ssl_: what is to be sent
  std::string server_name_;
  RenegotiationPolicy renegotiation_;
  int renegotiations_ = 0;  // requests the server made
  bool refused_renegotiation_ = false;
  bool handshake_done_ = false;
  bool peer_closed_ = false;      // input ended
  std::vector<char> buffer_;      // one read from the network
  unsigned long last_error_ = 0;  // the error queue's latest entry when a call failed
};

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_TLS_CONNECTION_H_
