#include "probe/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "probe/builtin_key_methods.h"
#include "probe/peer_name.h"
#include "probe/verified_chains.h"

namespace quellmark::probe {
namespace {

bool hasPeerIdentity(X509_VERIFY_PARAM* param) {
  if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr) return true;
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  OPENSSL_free(ip);
  return ip != nullptr;
}

// Replaces OpenSSL's own call of the chain verification. A connection without
// verification builds no chain at all, so that it reports none and spends nothing on
// it; OpenSSL would verify anyway and only ignore the outcome. A connection with
// verification but without a name to check the certificate against fails, where
// OpenSSL would accept any trusted certificate. When OpenSSL's chain fails, another
// path may still verify (verified_chains.h).
int verifyPeer(X509_STORE_CTX* store, void*) {
  const auto* ssl = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return 1;
  if (!hasPeerIdentity(X509_STORE_CTX_get0_param(store))) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return X509_verify_cert(store) == 1 || VerifyAnotherPath(store) ? 1 : 0;
}

// The system's trust as OpenSSL's default paths give it: the CA file and the hashed
// CA directories, or SSL_CERT_FILE and SSL_CERT_DIR. OpenSSL 3 adds a third lookup, a
// URI store over the same directories, which lists a whole directory each time an
// issuer is not among the trusted certificates (the intermediate of nearly every
// chain, twice a handshake) and finds nothing the hashed lookup does not.
bool loadDefaultTrust(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  X509_LOOKUP* directories = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (file == nullptr || directories == nullptr) return false;
  // As with the default paths, a file or directory that is not there is no error.
  X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP_add_dir(directories, nullptr, X509_FILETYPE_DEFAULT);
  ERR_clear_error();
  return true;
}

struct SharedContext {
  SSL_CTX* context = nullptr;
  std::string error;  // why there is no context
};

SharedContext* newSharedContext() {
  // Before the trust store is parsed, whose keys then take the short path too.
  UseBuiltInKeyMethods();
  auto* shared = new SharedContext;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  const bool made = context != nullptr &&
                    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
                    // OpenSSL sends the signed_certificate_timestamp extension only to a client
                    // with a CT validation callback; the permissive one never fails a handshake.
                    SSL_CTX_enable_ct(context, SSL_CT_VALIDATION_PERMISSIVE) == 1 &&
                    SSL_CTX_set_tlsext_status_type(context, TLSEXT_STATUSTYPE_ocsp) == 1 &&
                    loadDefaultTrust(context);
  if (!made) {
    shared->error = "tls: cannot set up the TLS client: " + TakeSSLErrorText();
    SSL_CTX_free(context);
    return shared;
  }
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // Probes keep their connections only for a handshake: idle buffers go back.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, verifyPeer, nullptr);
  shared->context = context;
  return shared;
}

const SharedContext& sharedContext() {
  static const SharedContext* const shared = newSharedContext();
  return *shared;
}

std::unexpected<Error> sslFailure(std::string_view what) {
  return Fail("tls: " + std::string(what) + ": " + TakeSSLErrorText());
}

}  // namespace

void SSLDeleter::operator()(SSL* ssl) const { SSL_free(ssl); }

Status LoadTrustStore() {
  const SharedContext& shared = sharedContext();
  if (shared.context == nullptr) return Fail(shared.error);
  return {};
}

Result<SSLHandle> NewClientSSL(const TLSClientConfig& config) {
  const SharedContext& shared = sharedContext();
  if (shared.context == nullptr) return Fail(shared.error);
  SSLHandle ssl(SSL_new(shared.context));
  if (!ssl) return sslFailure("new connection");
  SSL_set_connect_state(ssl.get());

  const PeerName peer = ParsePeerName(config.ServerName);
  if (!peer.SNI.empty() && SSL_set_tlsext_host_name(ssl.get(), peer.SNI.c_str()) != 1) {
    return sslFailure("server name " + peer.SNI);
  }
  if (config.InsecureSkipVerify) {
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
    return ssl;
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // Only the DNS names count, and a wildcard only as a whole leftmost label.
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!peer.IP.empty()) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, peer.IP.c_str()) != 1) {
      return sslFailure("IP address " + peer.IP);
    }
  } else if (!peer.Host.empty()) {
    if (X509_VERIFY_PARAM_set1_host(param, peer.Host.c_str(), peer.Host.size()) != 1) {
      return sslFailure("server name " + peer.Host);
    }
  }
  return ssl;
}

std::string TakeSSLErrorText() {
  const unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      text = buffer;
    }
  }
  ERR_clear_error();
  return text;
}

}  // namespace quellmark::probe
