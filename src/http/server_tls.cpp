#include "http/server_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file_version.h"
#include "base/format.h"
#include "base/ip_text.h"
#include "base/pem_files.h"
#include "config/tls_names.h"
#include "log/logger.h"

namespace quellmark::http {

namespace ssl = boost::asio::ssl;

namespace {

using ContextPointer = std::shared_ptr<ssl::context>;

// A client certificate that is asked for but not verified is taken whatever it is.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

// The roots that client certificates are verified against, and whose names the
// server sends when it asks for a certificate: those of client_ca_file, or of the
// inline client_ca.
Status useClientRoots(SSL_CTX* ctx, const config::TLSServerConfig& config) {
  auto roots = config.ClientCAFile.empty()
                   ? ParsePEMCertificates("client_ca", config.ClientCA)
                   : ReadPEMCertificates("client_ca_file", config.ClientCAFile);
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

// Verifying without client roots (client_ca_file or client_ca) verifies against the
// roots that the system trusts, as a Go server does without ClientCAs; it sends no
// root names then.
bool verifiesAgainstSystemRoots(const config::TLSServerConfig& config) {
  const bool verifies = config.ClientAuthType == config::ClientAuth::kVerifyClientCertIfGiven ||
                        config.ClientAuthType == config::ClientAuth::kRequireAndVerifyClientCert;
  return verifies && config.ClientCAFile.empty() && config.ClientCA.empty();
}

// Whether `cert` carries one of `allowed` as a DNS name, e-mail address, IP address
// or URI: the SAN types that the format's implementation compares, exactly.
bool carriesAllowedSAN(X509* cert, const std::vector<std::string>& allowed) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string text;
    switch (name->type) {
      case GEN_DNS:
      case GEN_EMAIL:
      case GEN_URI: {
        const ASN1_IA5STRING* value = name->d.ia5;
        text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                    static_cast<std::size_t>(ASN1_STRING_length(value)));
        break;
      }
      case GEN_IPADD:
        text = IPAddressText({reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.ip)),
                              static_cast<std::size_t>(ASN1_STRING_length(name->d.ip))})
                   .value_or("");
        break;
      default:
        continue;
    }
    found = !text.empty() && std::ranges::find(allowed, text) != allowed.end();
  }
  GENERAL_NAMES_free(names);
  return found;
}

// client_allowed_sans, kept with the context that checks them and freed with it.
using AllowedSANs = std::vector<std::string>;

void freeAllowedSANs(void*, void* sans, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<AllowedSANs*>(sans);
}

int allowedSANsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeAllowedSANs);
  return index;
}

// The chain's verification as client_auth_type sets it (its verify callback takes
// any certificate for RequireAnyClientCert), and then the SAN check on the client's
// own certificate: a client without an allowed SAN fails the handshake.
int verifyWithAllowedSANs(X509_STORE_CTX* store, void* sans) {
  if (X509_verify_cert(store) != 1) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr && carriesAllowedSAN(leaf, *static_cast<const AllowedSANs*>(sans))) {
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// cipher_suites, curve_preferences and client_allowed_sans. A name that this OpenSSL
// cannot offer fails here, at start, rather than serving what was not asked for.
Status useChoices(SSL_CTX* ctx, const config::TLSServerConfig& config) {
  std::string suites;
  for (const std::string& name : config.CipherSuites) {
    const std::string_view openssl = config::OpenSSLCipherSuite(name).value_or("");
    // A TLS 1.3 suite is not chosen by name, as in Go: all of OpenSSL's stay offered.
    if (openssl.empty()) continue;
    if (SSL_CTX_set_cipher_list(ctx, std::string(openssl).c_str()) != 1) {
      ERR_clear_error();
      return Fail(Sprintf("cipher_suites: this OpenSSL cannot offer %s (its %s)", name, openssl));
    }
    if (!suites.empty()) suites += ':';
    suites += openssl;
  }
  if (!suites.empty()) {
    SSL_CTX_set_cipher_list(ctx, suites.c_str());
  } else if (!config.CipherSuites.empty()) {
    // Only TLS 1.3 suites are listed: as with Go, TLS 1.2 can agree on none.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  }

  std::string groups;
  for (const std::string& name : config.CurvePreferences) {
    const std::string_view openssl = config::OpenSSLGroup(name).value_or("");
    if (SSL_CTX_set1_groups_list(ctx, std::string(openssl).c_str()) != 1) {
      ERR_clear_error();
      return Fail(
          Sprintf("curve_preferences: this OpenSSL cannot offer %s (its %s)", name, openssl));
    }
    // OpenSSL refuses a group listed twice; Go takes the first.
    if (std::string(":" + groups + ":").find(Sprintf(":%s:", openssl)) != std::string::npos) {
      continue;
    }
    if (!groups.empty()) groups += ':';
    groups += openssl;
  }
  if (!groups.empty()) SSL_CTX_set1_groups_list(ctx, groups.c_str());

  if (!config.ClientAllowedSANs.empty()) {
    auto* sans = new AllowedSANs(config.ClientAllowedSANs);
    SSL_CTX_set_ex_data(ctx, allowedSANsIndex(), sans);  // owns sans from here
    SSL_CTX_set_cert_verify_callback(ctx, verifyWithAllowedSANs, sans);
  }
  return {};
}

// The certificate and its key, each from its file or inline.
Status useServerPair(SSL_CTX* ctx, const config::TLSServerConfig& config) {
  const bool cert_inline = config.CertFile.empty();
  auto chain = cert_inline ? UseCertificateChainText(ctx, "cert", config.Cert)
                           : UseCertificateChain(ctx, config.CertFile);
  if (!chain) return chain;
  const std::string cert_source = cert_inline ? "cert" : Sprintf("cert_file %s", config.CertFile);
  if (config.KeyFile.empty()) return UsePrivateKeyText(ctx, "key", config.Key, cert_source);
  return UsePrivateKeyFile(ctx, config.KeyFile, cert_source);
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

  if (auto pair = useServerPair(ctx, config); !pair) {
    return std::unexpected(pair.error());
  }
  if (!config.ClientCAFile.empty() || !config.ClientCA.empty()) {
    if (auto roots = useClientRoots(ctx, config); !roots) {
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
  if (auto chosen = useChoices(ctx, config); !chosen) return std::unexpected(chosen.error());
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
    log::Infof("Loaded the renewed TLS certificate from %s",
               config_.CertFile.empty() ? config_.KeyFile : config_.CertFile);
  }
  context_ = std::move(*context);
  made_.Record(*look);
  refused_.Forget();
  warned_.clear();
  return context_;
}

}  // namespace quellmark::http
