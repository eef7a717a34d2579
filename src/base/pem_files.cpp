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

// A read-only BIO over `text`, which must outlive it.
Result<BioPointer> textBIO(std::string_view field, std::string_view text) {
  BioPointer bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Fail(Sprintf("%s: %s", field, openSSLReason("out of memory")));
  return bio;
}

// The chain of `bio`, from `source` ("cert_file PATH" or "cert"), becomes the context's.
Status useChain(SSL_CTX* ctx, BIO* bio, std::string_view source) {
  X509Pointer leaf(PEM_read_bio_X509_AUX(bio, nullptr, noPassphrase, nullptr));
  if (!leaf) return Fail(Sprintf("%s: no certificate in PEM form", source));
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return Fail(Sprintf("%s: %s", source, openSSLReason("certificate refused")));
  }
  // The certificates after the first are the chain that the peer is sent with it.
  while (X509* next = PEM_read_bio_X509(bio, nullptr, noPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      return Fail(Sprintf("%s: %s", source, openSSLReason("chain certificate refused")));
    }
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return {};
}

// The key of `bio`, from `source`, becomes the context's; it must match the
// certificate from `cert_source`.
Status useKey(SSL_CTX* ctx, BIO* bio, std::string_view source, std::string_view cert_source) {
  PKeyPointer key(PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return Fail(Sprintf("%s: no unencrypted private key in PEM form", source));
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(Sprintf("%s does not match the certificate of %s", source, cert_source));
  }
  return {};
}

Result<std::vector<X509Pointer>> readCertificates(BIO* bio, std::string_view source) {
  std::vector<X509Pointer> certificates;
  while (X509Pointer cert{PEM_read_bio_X509(bio, nullptr, noPassphrase, nullptr)}) {
    certificates.push_back(std::move(cert));
  }
  ERR_clear_error();
  if (certificates.empty()) return Fail(Sprintf("%s: no certificate in PEM form", source));
  return certificates;
}

}  // namespace

void X509Free::operator()(X509* cert) const { X509_free(cert); }

Status UseCertificateChain(SSL_CTX* ctx, const std::string& path) {
  auto bio = readPEM("cert_file", path);
  if (!bio) return std::unexpected(bio.error());
  return useChain(ctx, bio->get(), Sprintf("cert_file %s", path));
}

Status UsePrivateKey(SSL_CTX* ctx, const std::string& path, const std::string& cert_path) {
  return UsePrivateKeyFile(ctx, path, Sprintf("cert_file %s", cert_path));
}

Status UsePrivateKeyFile(SSL_CTX* ctx, const std::string& path, std::string_view cert_source) {
  auto bio = readPEM("key_file", path);
  if (!bio) return std::unexpected(bio.error());
  return useKey(ctx, bio->get(), Sprintf("key_file %s", path), cert_source);
}

Result<std::vector<X509Pointer>> ReadPEMCertificates(std::string_view field,
                                                     const std::string& path) {
  auto bio = readPEM(field, path);
  if (!bio) return std::unexpected(bio.error());
  return readCertificates(bio->get(), Sprintf("%s %s", field, path));
}

Status UseCertificateChainText(SSL_CTX* ctx, std::string_view field, std::string_view text) {
  auto bio = textBIO(field, text);
  if (!bio) return std::unexpected(bio.error());
  return useChain(ctx, bio->get(), field);
}

Status UsePrivateKeyText(SSL_CTX* ctx, std::string_view field, std::string_view text,
                         std::string_view cert_source) {
  auto bio = textBIO(field, text);
  if (!bio) return std::unexpected(bio.error());
  return useKey(ctx, bio->get(), field, cert_source);
}

Result<std::vector<X509Pointer>> ParsePEMCertificates(std::string_view field,
                                                      std::string_view text) {
  auto bio = textBIO(field, text);
  if (!bio) return std::unexpected(bio.error());
  return readCertificates(bio->get(), field);
}

}  // namespace quellmark
