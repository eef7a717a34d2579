#include "base/pem_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/file.h"
#include "base/format.h"

namespace quellmark {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPointer = std::unique_ptr<BIO, BioFree>;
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

int noPassphrase(char*, int, int, void*) { return 0; }

// Far above any chain or trust bundle (the system's whole store is about 200 KiB), and
// small enough that a file read by mistake costs little time and memory.
constexpr std::size_t kPEMFileLimit = 4 << 20;

Result<BioPointer> readPEM(std::string_view field, const std::string& path) {
  const auto text = ReadRegularFile(path, kPEMFileLimit);
  if (!text) return Fail(Sprintf("%s: %v", field, text.error()));
  BioPointer bio(BIO_new(BIO_s_mem()));
  if (!bio || BIO_write(bio.get(), text->data(), static_cast<int>(text->size())) !=
                  static_cast<int>(text->size())) {
    return Fail(Sprintf("%s %s: %s", field, path, openSSLReason("out of memory")));
  }
  return bio;
}

}  // namespace

void X509Free::operator()(X509* cert) const { X509_free(cert); }

Status UseCertificateChain(SSL_CTX* ctx, const std::string& path) {
  auto bio = readPEM("cert_file", path);
  if (!bio) return std::unexpected(bio.error());
  X509Pointer leaf(PEM_read_bio_X509_AUX(bio->get(), nullptr, noPassphrase, nullptr));
  if (!leaf) return Fail(Sprintf("cert_file %s: no certificate in PEM form", path));
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return Fail(Sprintf("cert_file %s: %s", path, openSSLReason("certificate refused")));
  }
  // The certificates after the first are the chain that the peer is sent with it.
  while (X509* next = PEM_read_bio_X509(bio->get(), nullptr, noPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      return Fail(Sprintf("cert_file %s: %s", path, openSSLReason("chain certificate refused")));
    }
  }
  ERR_clear_error();  // the end of the file reads as "no start line"
  return {};
}

Status UsePrivateKey(SSL_CTX* ctx, const std::string& path, const std::string& cert_path) {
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

Result<std::vector<X509Pointer>> ReadPEMCertificates(std::string_view field,
                                                     const std::string& path) {
  auto bio = readPEM(field, path);
  if (!bio) return std::unexpected(bio.error());
  std::vector<X509Pointer> certificates;
  while (X509Pointer cert{PEM_read_bio_X509(bio->get(), nullptr, noPassphrase, nullptr)}) {
    certificates.push_back(std::move(cert));
  }
  ERR_clear_error();
  if (certificates.empty()) return Fail(Sprintf("%s %s: no certificate in PEM form", field, path));
  return certificates;
}

}  // namespace quellmark
