#include "http/server_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "base/file_version.h"
#include "base/pem_files.h"
#include "log/logger.h"

namespace quellmark::http {

namespace ssl = boost::asio::ssl;

namespace {

using ContextPointer = std::shared_ptr<ssl::context>;

// A client certificate that is asked for but not verified is taken whatever it is.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

// The roots that client certificates are verified against, and whose names the
// server sends when it asks for a certificate.
Status useClientRoots(SSL_CTX* ctx, const std::string& path) {
  auto roots = ReadPEMCertificates("client_ca_file", path);
  if (!roots) return std::unexpected(roots.error());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const X509Pointer& cert : *roots) {
    X509_STORE_add_cert(store, cert.get());
    if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert.get()))) {
      sk_X509_NAME_push(names, name);
    }
  }
  SSL_CTX_set_client_CA_list(ctx, names);
  return {};
}

// Verifying without client_ca_file verifies against the roots that the system trusts,
// as a Go server does without ClientCAs; it sends no root names then.
bool verifiesAgainstSystemRoots(const config::TLSServerConfig& config) {
  const bool verifies = config.ClientAuthType == config::ClientAuth::kVerifyClientCertIfGiven ||
                        config.ClientAuthType == config::ClientAuth::kRequireAndVerifyClientCert;
  return verifies && config.ClientCAFile.empty();
}

Result<ContextPointer> makeContext(const config::TLSServerConfig& config) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, config::OpenSSLVersion(config.MinVersion));
  SSL_CTX_set_max_proto_version(ctx, config::OpenSSLVersion(config.MaxVersion));
  // TLS 1.0 and 1.1 sign their handshakes with SHA-1, which the system's default
  // security level forbids: a configuration that admits them admits that too.
  if (config.MinVersion < config::TLSVersion::kTLS12) SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!config.PreferServerCipherSuites) {
    SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  // Sessions resumed with a verified client certificate need an id context.
  static constexpr unsigned char kSessionContext[] = "quellmark";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  if (auto chain = UseCertificateChain(ctx, config.CertFile); !chain) {
    return std::unexpected(chain.error());
  }
  if (auto key = UsePrivateKey(ctx, config.KeyFile, config.CertFile); !key) {
    return std::unexpected(key.error());
  }
  if (!config.ClientCAFile.empty()) {
    if (auto roots = useClientRoots(ctx, config.ClientCAFile); !roots) {
      return std::unexpected(roots.error());
    }
  }
  if (verifiesAgainstSystemRoots(config) && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail("cannot load the system's roots for client certificates");
  }
  switch (config.ClientAuthType) {
    case config::ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case config::ClientAuth::kRequestClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAny);
      break;
    case config::ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);
      break;
    case config::ClientAuth::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case config::ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return context;
}

}  // namespace

Result<FileLook> ServerTLS::lookNow() const {
  FileVersions versions;
  for (const std::string* path : {&config_.CertFile, &config_.KeyFile, &config_.ClientCAFile}) {
    if (path->empty()) continue;
    auto file = StatFileVersion(*path);
    if (!file) return std::unexpected(file.error());
    versions.emplace_back(*file);
  }
  return LookAt(std::move(versions));
}

Result<std::shared_ptr<ServerTLS>> ServerTLS::New(config::TLSServerConfig config) {
  auto tls = std::make_shared<ServerTLS>(std::move(config));
  // Looked at before they are read, so that a write in between shows as another
  // version; but the files' own errors first, so that a missing one is reported as
  // what cannot be opened.
  auto look = tls->lookNow();
  auto context = makeContext(tls->config_);
  if (!context) return std::unexpected(context.error());
  if (!look) return std::unexpected(look.error());
  tls->context_ = std::move(*context);
  tls->made_.Record(*look);
  return tls;
}

std::shared_ptr<ssl::context> ServerTLS::Current() {
  const auto warn = [this](const Error& error) {
    if (warned_ == error.message()) return;
    warned_ = error.message();
    log::Warningf("Keeping the TLS certificate loaded before: %v", error);
  };

  const auto look = lookNow();
  {
    const std::lock_guard lock(mu_);
    if (!look) {
      warn(look.error());
      return context_;
    }
    if (made_.Holds(*look) || refused_.Holds(*look)) return context_;
  }
  auto context = makeContext(config_);
  const std::lock_guard lock(mu_);
  if (!context) {
    refused_.Record(*look);
    warn(context.error());
    return context_;
  }
  if (made_.Versions() != look->versions) {
    log::Infof("Loaded the renewed TLS certificate from %s", config_.CertFile);
  }
  context_ = std::move(*context);
  made_.Record(*look);
  refused_.Forget();
  warned_.clear();
  return context_;
}

}  // namespace quellmark::http
