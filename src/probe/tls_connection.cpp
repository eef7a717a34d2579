#include "probe/tls_connection.h"

#include <openssl/bio.h>
#include <openssl/ct.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <climits>

#include "probe/failure_reasons.h"
#include "probe/verification_cache.h"

namespace quellmark::probe {

namespace asio = boost::asio;

namespace {

// One read from the network. Every probe in flight holds one while it waits for its
// peer, so it is sized for a server's handshake messages with a usual chain rather
// than for a whole record: a larger one takes a few reads.
constexpr std::size_t kReadSize = 4 * 1024;
// Both the closing alert and the ending of a TCP connection are cheap for a peer
// that still listens; one that does not must not hold the probe for long.
constexpr std::chrono::seconds kCloseNotifyLimit(5);

int allowedRenegotiations(RenegotiationPolicy policy) {
  switch (policy) {
    case RenegotiationPolicy::kOnce:
      return 1;
    case RenegotiationPolicy::kFreely:
      return INT_MAX;
    case RenegotiationPolicy::kNever:
      break;
  }
  return 0;
}

std::string bytesOf(const unsigned char* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

Result<std::unique_ptr<TLSConnection>> TLSConnection::New(Connection& connection,
                                                          const TLSClientConfig& config) {
  auto ssl = NewClientSSL(config);
  if (!ssl) return std::unexpected(ssl.error());
  BIO* network_in = BIO_new(BIO_s_mem());
  BIO* network_out = BIO_new(BIO_s_mem());
  if (network_in == nullptr || network_out == nullptr) {
    BIO_free(network_in);
    BIO_free(network_out);
    return Fail("tls: cannot allocate buffers: " + TakeSSLErrorText(),
                reasons::kCannotAllocateBuffers);
  }
  // An empty input buffer means "wait for more", not the end of the input.
  BIO_set_mem_eof_return(network_in, -1);
  SSL_set_bio(ssl->get(), network_in, network_out);
  return std::unique_ptr<TLSConnection>(new TLSConnection(connection, std::move(*ssl), config));
}

TLSConnection::TLSConnection(Connection& connection, SSLHandle ssl, const TLSClientConfig& config)
    : connection_(connection),
      ssl_(std::move(ssl)),
      network_in_(SSL_get_rbio(ssl_.get())),
      network_out_(SSL_get_wbio(ssl_.get())),
      server_name_(config.ServerName),
      renegotiation_(config.Renegotiation) {
  SSL_set_msg_callback(ssl_.get(), &TLSConnection::onMessage);
  SSL_set_msg_callback_arg(ssl_.get(), this);
}

asio::awaitable<Status> TLSConnection::Handshake() {
  auto outcome = co_await drive([this] { return SSL_do_handshake(ssl_.get()); });
  if (!outcome) co_return std::unexpected(outcome.error());
  if (*outcome == Outcome::kClosed) {
    co_return Fail("tls: the peer closed the handshake", reasons::kClosedHandshake);
  }
  handshake_done_ = true;
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> TLSConnection::ReadSome(std::span<char> buffer) {
  std::size_t count = 0;
  auto outcome =
      co_await drive([&] { return SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &count); });
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return *outcome == Outcome::kClosed ? 0 : count;
}

asio::awaitable<Status> TLSConnection::Write(std::string_view data) {
  while (!data.empty()) {
    std::size_t count = 0;
    auto outcome =
        co_await drive([&] { return SSL_write_ex(ssl_.get(), data.data(), data.size(), &count); });
    if (!outcome) co_return std::unexpected(outcome.error());
    if (*outcome == Outcome::kClosed) {
      co_return Fail("tls: the peer has closed the connection", reasons::kClosedConnection);
    }
    data.remove_prefix(count);
  }
  co_return Status{};
}

asio::awaitable<void> TLSConnection::Close() {
  if (!handshake_done_) co_return;
  if (!connection_.SetDeadline(std::chrono::steady_clock::now() + kCloseNotifyLimit)) co_return;
  ERR_clear_error();
  // Queues the alert; the peer's own close_notify is not awaited.
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
  co_await flush();
}

template <typename Call>
asio::awaitable<Result<TLSConnection::Outcome>> TLSConnection::drive(Call call) {
  for (;;) {
    ERR_clear_error();
    const Outcome outcome = classify(call());
    // What OpenSSL wrote goes out first: handshake messages, and the alert of a
    // failure, whose own error says more than one of sending the alert would.
    const Status flushed = co_await flush();
    if (outcome == Outcome::kFailed) co_return std::unexpected(failure());
    if (!flushed) co_return std::unexpected(flushed.error());
    if (refused_renegotiation_) {
      co_return Fail("tls: renegotiation requested by the server refused",
                     reasons::kRefusedRenegotiation);
    }
    switch (outcome) {
      case Outcome::kDone:
      case Outcome::kClosed:
      case Outcome::kFailed:
        co_return outcome;
      case Outcome::kWantRead:
        if (auto filled = co_await fill(); !filled) co_return std::unexpected(filled.error());
        break;
      case Outcome::kRetry:
        break;
    }
  }
}

TLSConnection::Outcome TLSConnection::classify(int returned) {
  switch (SSL_get_error(ssl_.get(), returned)) {
    case SSL_ERROR_NONE:
      return Outcome::kDone;
    case SSL_ERROR_WANT_READ:
      if (!peer_closed_) return Outcome::kWantRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      return Outcome::kRetry;
    case SSL_ERROR_ZERO_RETURN:
      return Outcome::kClosed;
    default:
      break;
  }
  last_error_ = ERR_peek_last_error();
  ERR_clear_error();
  return Outcome::kFailed;
}

asio::awaitable<Status> TLSConnection::flush() {
  char* data = nullptr;
  const long pending = BIO_get_mem_data(network_out_, &data);
  if (pending <= 0) co_return Status{};
  auto written =
      co_await connection_.Write(std::string_view(data, static_cast<std::size_t>(pending)));
  (void)BIO_reset(network_out_);
  co_return written;
}

asio::awaitable<Status> TLSConnection::fill() {
  buffer_.resize(kReadSize);
  auto count = co_await connection_.ReadSome(buffer_);
  if (!count) co_return std::unexpected(count.error());
  if (*count == 0) {
    // OpenSSL reports the end itself: an unexpected one during a handshake or
    // before the peer's close_notify.
    peer_closed_ = true;
    BIO_set_mem_eof_return(network_in_, 0);
  } else {
    BIO_write(network_in_, buffer_.data(), static_cast<int>(*count));
  }
  co_return Status{};
}

bool TLSConnection::verificationFailed() const {
  return ERR_GET_LIB(last_error_) == ERR_LIB_SSL &&
         ERR_GET_REASON(last_error_) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// The certificates libssl holds already: nothing is decoded again. It keeps them
// from the moment they arrive, so a handshake that failed on them has them too.
CertificateChain TLSConnection::peerCertificates() const {
  return ShareCertificates(SSL_get_peer_cert_chain(ssl_.get()));
}

void TLSConnection::Report(ProbeTrace& trace, std::vector<CertificateChain> verified) const {
  std::optional<long> verify_error;
  if (verificationFailed()) {
    verify_error = SSL_get_verify_result(ssl_.get());
    trace.Fail("verify", VerifyReason(*verify_error));
  }
  if (CertificateChain sent = trace.HasReader() ? peerCertificates() : CertificateChain();
      !sent.empty()) {
    trace.Certificates(std::move(sent), std::move(verified), verify_error);
  }
  if (!handshake_done_) return;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
  std::string cipher_name = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : "";
  if (trace.Telling()) {
    trace.Tell(std::string("handshake done: ") + SSL_get_version(ssl_.get()) + ", " + cipher_name);
  }
  trace.Cipher(std::move(cipher_name));
}

Error TLSConnection::failure() const {
  if (last_error_ == 0) {
    const Reason& reason = peer_closed_ ? reasons::kEOF : reasons::kUnknownError;
    return Error("tls: " + std::string(reason.Text()), reason);
  }
  std::string cause;
  if (const char* reason = ERR_reason_error_string(last_error_); reason != nullptr) {
    cause = reason;
  } else {
    char buffer[256];
    ERR_error_string_n(last_error_, buffer, sizeof buffer);
    cause = buffer;
  }
  std::string text = "tls: " + cause;
  if (verificationFailed()) {
    // The verification error is the probe's reason at stage "verify" (Report).
    text += ": ";
    text += X509_verify_cert_error_string(SSL_get_verify_result(ssl_.get()));
  }
  return Error(std::move(text), TLSReason(cause));
}

void TLSConnection::onMessage(int write_p, int, int content_type, const void* message,
                              std::size_t length, SSL* ssl, void* self) {
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || length == 0 ||
      *static_cast<const unsigned char*>(message) != SSL3_MT_HELLO_REQUEST) {
    return;
  }
  // OpenSSL also reports the requests that it ignores because a handshake is under
  // way; only one that starts a renegotiation counts.
  if (SSL_get_state(ssl) != TLS_ST_CR_HELLO_REQ) return;
  auto* connection = static_cast<TLSConnection*>(self);
  if (++connection->renegotiations_ <= allowedRenegotiations(connection->renegotiation_)) return;
  // OpenSSL answers a refused request with a no_renegotiation warning alert and
  // carries on; the driver ends the connection with an error once the alert is out.
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  connection->refused_renegotiation_ = true;
}

ConnectionState TLSConnection::State() const {
  SSL* ssl = ssl_.get();
  ConnectionState state;
  state.Version = static_cast<std::uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl); cipher != nullptr) {
    state.CipherSuite = SSL_CIPHER_get_protocol_id(cipher);
  }
  state.DidResume = SSL_session_reused(ssl) == 1;
  const unsigned char* protocol = nullptr;
  unsigned int protocol_length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &protocol_length);
  if (protocol != nullptr) state.NegotiatedProtocol = bytesOf(protocol, protocol_length);
  state.ServerName = server_name_;

  state.PeerCertificates = peerCertificates();
  state.VerifiedChains = VerifiedChains(ssl);

  if (const STACK_OF(SCT)* scts = SSL_get0_peer_scts(ssl); scts != nullptr) {
    for (int i = 0; i < sk_SCT_num(scts); ++i) {
      const SCT* sct = sk_SCT_value(scts, i);
      if (SCT_get_source(sct) != SCT_SOURCE_TLS_EXTENSION) continue;
      unsigned char* encoded = nullptr;
      const int length = i2o_SCT(sct, &encoded);
      if (length > 0) state.SignedCertificateTimestamps.push_back(bytesOf(encoded, length));
      OPENSSL_free(encoded);
    }
  }
  const unsigned char* ocsp = nullptr;
  const long ocsp_length = SSL_get_tlsext_status_ocsp_resp(ssl, &ocsp);
  if (ocsp != nullptr && ocsp_length > 0) state.OCSPResponse = bytesOf(ocsp, ocsp_length);

  if (state.Version <= TLS1_2_VERSION) {
    unsigned char finished[EVP_MAX_MD_SIZE];
    const std::size_t length = SSL_get_finished(ssl, finished, sizeof finished);
    state.TLSUnique = bytesOf(finished, std::min(length, sizeof finished));
  }
  ERR_clear_error();
  return state;
}

}  // namespace quellmark::probe
