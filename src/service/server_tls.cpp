#include "service/server_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "log/logger.h"

namespace quellmark::service {

namespace ssl = boost::asio::ssl;

namespace {

using ContextPointer = std::shared_ptr<ssl::context>;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPointer = std::unique_ptr<BIO, BioFree>;
using X509Pointer = std::unique_ptr<X509, X509Free>;
using PKeyPointer = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The reason OpenSSL gives for the last failure, or `fallback` when it gives none.
std::string openSSLReason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A key that is protected by a pass phrase is refused rather than asked for on a
// terminal that a service does not have.
int noPassphrase(char*, int, int, void*) { return 0; }

int minimumVersion(TLSVersion version) {
  switch (version) {
    case TLSVersion::kTLS10:
      return TLS1_VERSION;
    case TLSVersion::kTLS11:
      return TLS1_1_VERSION;
    case TLSVersion::kTLS12:
      return TLS1_2_VERSION;
    case TLSVersion::kTLS13:
      return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

// A client certificate that is asked for but not verified is taken whatever it is.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

Result<BioPointer> readPEM(std::string_view field, const std::string& path) {
  const auto text = ReadWholeFile(path);
  if (!text) return Fail(Sprintf("%s: %v", field, text.error().ToError()));
  BioPointer bio(BIO_new(BIO_s_mem()));
  if (!bio || BIO_write(bio.get(), text->data(), static_cast<int>(text->size())) !=
                  static_cast<int>(text->size())) {
    return Fail(Sprintf("%s %s: %s", field, path, openSSLReason("out of memory")));
  }
  return bio;
}

Status useCertificateChain(SSL_CTX* ctx, const std::string& path) {
  auto bio = readPEM("cert_file", path);
  if (!bio) return std::unexpected(bio.error());
  X509Pointer leaf(PEM_read_bio_X509_AUX(bio->get(), nullptr, noPassphrase, nullptr));
  if (!leaf) return Fail(Sprintf("cert_file %s: no certificate in PEM form", path));
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return Fail(Sprintf("cert_file %s: %s", path, openSSLReason("certificate refused")));
  }
  // The certificates after the first are the chain that the client is sent with it.
  while (X509* next = PEM_read_bio_X509(bio->get(), nullptr, noPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      return Fail(Sprintf("cert_file %s: %s", path, openSSLReason("chain certificate refused")));
    }
  }
  ERR_clear_error();  // the end of the file reads as "no start line"
  return {};
}

Status usePrivateKey(SSL_CTX* ctx, const std::string& path, const std::string& cert_path) {
  auto bio = readPEM("key_file", path);
  if (!bio) return std::unexpected(bio.error());
  PKeyPointer key(PEM_read_bio_PrivateKey(bio->get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return Fail(Sprintf("key_file %s: no unencrypted private key in PEM form", path));
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(
        Sprintf("key_file %s does not match the certificate of cert_file %s", path, cert_path));
  }
  return {};
}

// The roots that client certificates are verified against, and whose names the
// server sends when it asks for a certificate.
Status useClientRoots(SSL_CTX* ctx, const std::string& path) {
  auto bio = readPEM("client_ca_file", path);
  if (!bio) return std::unexpected(bio.error());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  int count = 0;
  while (X509Pointer cert{PEM_read_bio_X509(bio->get(), nullptr, noPassphrase, nullptr)}) {
    ++count;
    X509_STORE_add_cert(store, cert.get());
    if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert.get()))) {
      sk_X509_NAME_push(names, name);
    }
  }
  ERR_clear_error();
  if (count == 0) {
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return Fail(Sprintf("client_ca_file %s: no certificate in PEM form", path));
  }
  SSL_CTX_set_client_CA_list(ctx, names);
  return {};
}

Result<ContextPointer> makeContext(const TLSServerConfig& config) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, minimumVersion(config.MinVersion));
  // TLS 1.0 and 1.1 sign their handshakes with SHA-1, which the system's default
  // security level forbids: a configuration that admits them admits that too.
  if (config.MinVersion < TLSVersion::kTLS12) SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Sessions resumed with a verified client certificate need an id context.
  static constexpr unsigned char kSessionContext[] = "quellmark";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  if (auto chain = useCertificateChain(ctx, config.CertFile); !chain) {
    return std::unexpected(chain.error());
  }
  if (auto key = usePrivateKey(ctx, config.KeyFile, config.CertFile); !key) {
    return std::unexpected(key.error());
  }
  if (!config.ClientCAFile.empty()) {
    if (auto roots = useClientRoots(ctx, config.ClientCAFile); !roots) {
      return std::unexpected(roots.error());
    }
  }
  switch (config.ClientAuthType) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequestClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAny);
      break;
    case ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return context;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool ServerTLS::FileVersion::operator==(const FileVersion& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

Result<ServerTLS::Version> ServerTLS::versionNow() const {
  Version version;
  for (const std::string* path : {&config_.CertFile, &config_.KeyFile, &config_.ClientCAFile}) {
    if (path->empty()) continue;
    struct stat info;
    if (::stat(path->c_str(), &info) != 0)
      return std::unexpected(PosixError("stat " + *path, errno));
    version.push_back({info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim});
  }
  return version;
}

Result<std::shared_ptr<ServerTLS>> ServerTLS::New(TLSServerConfig config) {
  auto tls = std::make_shared<ServerTLS>(std::move(config));
  // The files first, so that a missing one is reported as what cannot be opened.
  auto context = makeContext(tls->config_);
  if (!context) return std::unexpected(context.error());
  auto version = tls->versionNow();
  if (!version) return std::unexpected(version.error());
  tls->context_ = std::move(*context);
  tls->made_from_ = *version;
  return tls;
}

std::shared_ptr<ssl::context> ServerTLS::Current() {
  // File systems stamp times from a clock that ticks every few milliseconds: a version
  // is trusted to show the next change only once its files are a second old.
  const auto settled = [](const Version& version) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return std::ranges::all_of(
        version, [&](const FileVersion& file) { return file.modified.tv_sec + 1 < now; });
  };
  const auto warn = [this](const Error& error) {
    if (warned_ == error.message()) return;
    warned_ = error.message();
    log::Warningf("Keeping the TLS certificate loaded before: %v", error);
  };

  const auto version = versionNow();
  {
    const std::lock_guard lock(mu_);
    if (!version) {
      warn(version.error());
      return context_;
    }
    if (settled_ == *version) return context_;
    if (refused_ == *version && settled(*version)) return context_;
  }
  auto context = makeContext(config_);
  const std::lock_guard lock(mu_);
  if (!context) {
    refused_ = *version;
    warn(context.error());
    return context_;
  }
  if (made_from_ != *version) {
    log::Infof("Loaded the renewed TLS certificate from %s", config_.CertFile);
    made_from_ = *version;
  }
  context_ = std::move(*context);
  settled_ = settled(*version) ? version.value() : std::optional<Version>();
  refused_.reset();
  warned_.clear();
  return context_;
}

}  // namespace quellmark::service
