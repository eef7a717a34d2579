#include "probe/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/pem_files.h"
#include "config/tls_version.h"
#include "probe/builtin_key_methods.h"
#include "probe/failure_reasons.h"
#include "probe/peer_key.h"
#include "probe/peer_name.h"
#include "probe/verification_cache.h"

namespace quellmark::probe {
namespace {

// Where an SSL object keeps the kind of key it refused, as a CostlyKey.
int refusedKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

CostlyKey refusedKey(const SSL* ssl) {
  return static_cast<CostlyKey>(
      reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, refusedKeyIndex())));
}

// An error library of our own with one reason per kind of key, so that the handshake's
// error names the refusal: "tls: server certificate key too costly to use: RSA key
// larger than 8192 bits".
int costlyKeyErrorLibrary() {
  static const int library = [] {
    const int code = ERR_get_next_error_library();
    static std::vector<std::string> texts;
    static std::vector<ERR_STRING_DATA> strings;
    for (const CostlyKey kind :
         {CostlyKey::kRSAKey, CostlyKey::kRSAExponent, CostlyKey::kDSAKey, CostlyKey::kECKey}) {
      texts.push_back("server certificate key too costly to use: " +
                      std::string(CostlyKeyText(kind)));
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      strings.push_back({ERR_PACK(0, 0, static_cast<int>(i) + 1), texts[i].c_str()});
    }
    strings.push_back({0, nullptr});
    ERR_load_strings(code, strings.data());
    return code;
  }();
  return library;
}

// Refuses the handshake before the peer's key is first used when using it would cost
// too much, whether or not the peer is verified, and, when it is, before the keys of
// the issuers it sent check the chain: OpenSSL goes on after a failed
// verification when verification is off, so it is switched on for this connection,
// which then fails.
bool refuseCostlyKey(SSL* ssl, X509_STORE_CTX* store) {
  CostlyKey kind = CheckKeyCost(X509_get0_pubkey(X509_STORE_CTX_get0_cert(store)));
  // Verification checks each signature of the path with its issuer's key, and the
  // issuers the peer sent beside its certificate are its own choice too.
  if (SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
    const STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; kind == CostlyKey::kNone && i < sk_X509_num(sent); ++i) {
      kind = CheckKeyCost(X509_get0_pubkey(sk_X509_value(sent, i)));
    }
  }
  if (kind == CostlyKey::kNone) return false;
  SSL_set_ex_data(ssl, refusedKeyIndex(),
                  reinterpret_cast<void*>(static_cast<std::intptr_t>(kind)));
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return true;
}

// OpenSSL records "certificate verify failed" as the refusal's error and sends its
// alert; the reason goes after it, as the error that the handshake reports.
void reportRefusedKey(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_WRITE_ALERT) == 0) return;
  const CostlyKey kind = refusedKey(ssl);
  if (kind == CostlyKey::kNone) return;
  SSL_set_ex_data(const_cast<SSL*>(ssl), refusedKeyIndex(), nullptr);
  ERR_raise(costlyKeyErrorLibrary(), static_cast<int>(kind));
}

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
// path may still verify (verified_chains.h); a chain verified before is remembered
// (verification_cache.h).
int verifyPeer(X509_STORE_CTX* store, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (refuseCostlyKey(ssl, store)) return 0;
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return 1;
  if (!hasPeerIdentity(X509_STORE_CTX_get0_param(store))) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return VerifyPeerChain(store) ? 1 : 0;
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

// The key exchanges offered: no finite-field Diffie-Hellman, whose group the server
// chooses, up to 10,000 bits, at a second of CPU per probe for the largest. TLS 1.2
// keeps the cipher suites it has (the library's defaults, or the system's
// configuration) but those with ephemeral DH; TLS 1.3 offers the library's default
// groups but the ffdhe ones. A server that will use nothing else fails the handshake
// with its handshake_failure alert.
bool offerNoFiniteFieldDH(SSL_CTX* context) {
  std::string suites;
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    const int exchange = SSL_CIPHER_get_kx_nid(cipher);
    // TLS 1.3 suites name no key exchange, and are not set by this list.
    if (exchange == NID_kx_any || exchange == NID_kx_dhe || exchange == NID_kx_dhe_psk) continue;
    if (!suites.empty()) suites += ':';
    suites += SSL_CIPHER_get_name(cipher);
  }
  return SSL_CTX_set_cipher_list(context, suites.c_str()) == 1 &&
         SSL_CTX_set1_groups_list(context, "X25519:P-256:X448:P-521:P-384") == 1;
}

// A failure of OpenSSL's while the client is made: "tls: <what>: <OpenSSL's reason>".
std::unexpected<Error> sslFailure(std::string_view what) {
  const std::string cause = TakeSSLErrorText();
  return Fail("tls: " + std::string(what) + ": " + cause, TLSReason(cause));
}

// The certificates of the options' CA file and nothing else; else the system's, from
// `system_trust` when given (the shared context's store, which costs nothing more to
// share) or loaded afresh.
Status trust(SSL_CTX* context, const ClientOptions& options, X509_STORE* system_trust) {
  if (options.CAFile.empty()) {
    if (system_trust != nullptr) {
      SSL_CTX_set1_cert_store(context, system_trust);
      return {};
    }
    if (!loadDefaultTrust(context)) return sslFailure("cannot set up the TLS client");
    return {};
  }
  auto certificates = ReadPEMCertificates("ca_file", options.CAFile);
  if (!certificates) {
    return Fail("tls: cannot load CA file: " + certificates.error().message(),
                reasons::kCannotLoadCAFile);
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const X509Pointer& certificate : *certificates) {
    // A certificate listed twice is no error.
    X509_STORE_add_cert(store, certificate.get());
  }
  ERR_clear_error();
  return {};
}

Status offerClientCertificate(SSL_CTX* context, const ClientOptions& options) {
  Status used;
  if (options.CertFile.empty() || options.KeyFile.empty()) {
    used = Fail(options.CertFile.empty() ? "key_file is set without cert_file"
                                         : "cert_file is set without key_file");
  } else {
    used = UseCertificateChain(context, options.CertFile);
    if (used) used = UsePrivateKey(context, options.KeyFile, options.CertFile);
  }
  if (!used) {
    return Fail("tls: cannot load client certificate: " + used.error().message(),
                reasons::kCannotLoadClientCertificate);
  }
  return {};
}

// Everything the client's contexts share (tls_client.h), with `options` for what a
// module may change; `system_trust` as for trust().
Result<ClientContext> makeContext(const ClientOptions& options, X509_STORE* system_trust) {
  ClientContext context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX* ctx = context.get();
  const bool made =
      ctx != nullptr &&
      SSL_CTX_set_min_proto_version(ctx, config::OpenSSLVersion(options.MinVersion)) == 1 &&
      SSL_CTX_set_max_proto_version(ctx, config::OpenSSLVersion(options.MaxVersion)) == 1 &&
      offerNoFiniteFieldDH(ctx) &&
      // OpenSSL sends the signed_certificate_timestamp extension only to a client
      // with a CT validation callback; the permissive one never fails a handshake.
      SSL_CTX_enable_ct(ctx, SSL_CT_VALIDATION_PERMISSIVE) == 1 &&
      SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp) == 1;
  if (!made) return sslFailure("cannot set up the TLS client");
  // TLS 1.0 and 1.1 sign their handshakes with SHA-1, which the system's default
  // security level forbids: a module that admits them admits that too, for its own
  // probes only.
  if (options.MinVersion < config::TLSVersion::kTLS12) SSL_CTX_set_security_level(ctx, 0);
  if (auto trusted = trust(ctx, options, system_trust); !trusted) {
    return std::unexpected(trusted.error());
  }
  if (!options.CertFile.empty() || !options.KeyFile.empty()) {
    if (auto offered = offerClientCertificate(ctx, options); !offered) {
      return std::unexpected(offered.error());
    }
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Probes keep their connections only for a handshake: idle buffers go back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, nullptr);
  SSL_CTX_set_info_callback(ctx, reportRefusedKey);
  costlyKeyErrorLibrary();
  return context;
}

struct SharedContext {
  ClientContext context;
  Error error{""};  // why there is no context
};

SharedContext* newSharedContext() {
  // Before the trust store is parsed, whose keys then take the short path too.
  UseBuiltInKeyMethods();
  auto* shared = new SharedContext;
  auto made = makeContext(ClientOptions{}, nullptr);
  if (made) {
    shared->context = std::move(*made);
  } else {
    shared->error = made.error();
  }
  return shared;
}

const SharedContext& sharedContext() {
  static const SharedContext* const shared = newSharedContext();
  return *shared;
}

}  // namespace

void SSLDeleter::operator()(SSL* ssl) const { SSL_free(ssl); }

Status LoadTrustStore() {
  const SharedContext& shared = sharedContext();
  if (shared.context == nullptr) return std::unexpected(shared.error);
  return {};
}

Result<ClientContext> NewClientContext(const ClientOptions& options) {
  // The shared context first: it sets up what every context's keys rely on.
  const SharedContext& shared = sharedContext();
  if (shared.context == nullptr) return std::unexpected(shared.error);
  return makeContext(options, SSL_CTX_get_cert_store(shared.context.get()));
}

Result<SSLHandle> NewClientSSL(const TLSClientConfig& config) {
  SSL_CTX* context = config.Context.get();
  if (context == nullptr) {
    const SharedContext& shared = sharedContext();
    if (shared.context == nullptr) return std::unexpected(shared.error);
    context = shared.context.get();
  }
  SSLHandle ssl(SSL_new(context));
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
