#include "probe/verified_chains.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quellmark::probe {
namespace {

// A peer that sends many certificates of the same names could make the search
// explode; past this many candidate issuers it stops looking.
constexpr int kMaxIssuerChecks = 100;

using Path = std::vector<X509*>;

struct StoreContextDeleter {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
using StoreContext = std::unique_ptr<X509_STORE_CTX, StoreContextDeleter>;

struct StackDeleter {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using OwnedStack = std::unique_ptr<STACK_OF(X509), StackDeleter>;

// A stack that refers to certificates without holding them.
struct ViewDeleter {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using StackView = std::unique_ptr<STACK_OF(X509), ViewDeleter>;

bool contains(const Path& path, X509* certificate) {
  for (X509* member : path) {
    if (X509_cmp(member, certificate) == 0) return true;
  }
  return false;
}

bool samePath(const Path& path, STACK_OF(X509) * chain) {
  if (chain == nullptr || static_cast<std::size_t>(sk_X509_num(chain)) != path.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (X509_cmp(path[i], sk_X509_value(chain, static_cast<int>(i))) != 0) return false;
  }
  return true;
}

// Depth-first search for the paths from the peer's certificate to certificates of the
// trust store. Every trusted certificate is an anchor, self-signed or not: an issuer
// found in the store ends the path there, and an issuer that the peer sent continues
// it, even when the store holds the same certificate (a store with an intermediate and
// its root gives a path to each). The peer's certificate ends the only path when the
// store holds it. Candidates must carry the issuer's name and key identifier;
// signatures and validity are left to the verification of each path.
class PathSearch {
 public:
  // `sent`: the certificates the peer sent, its own first; may be null.
  PathSearch(X509_STORE* store, STACK_OF(X509) * sent) : sent_(sent) {
    lookup_.reset(X509_STORE_CTX_new());
    if (lookup_ && X509_STORE_CTX_init(lookup_.get(), store, nullptr, nullptr) != 1)
      lookup_.reset();
  }

  std::vector<Path> From(X509* leaf) {
    Path path{leaf};
    if (!lookup_) return {};
    if (isTrusted(leaf)) return {path};
    extend(path);
    return std::move(found_);
  }

 private:
  // `path` ends with a certificate that is not its anchor; tries each of its issuers.
  void extend(Path& path) {
    X509* last = path.back();
    STACK_OF(X509)* named = trusted(X509_get_issuer_name(last));
    for (int i = 0; named != nullptr && i < sk_X509_num(named); ++i) {
      X509* anchor = sk_X509_value(named, i);
      if (!issued(anchor, last) || contains(path, anchor)) continue;
      if (++checks_ > kMaxIssuerChecks) return;
      path.push_back(anchor);
      found_.push_back(path);
      path.pop_back();
    }
    // A self-signed certificate from the peer ends no path: either the store holds it
    // and it was found above, or it is not trusted.
    for (int i = 0; i < sk_X509_num(sent_); ++i) {
      X509* candidate = sk_X509_value(sent_, i);
      if (X509_self_signed(candidate, 0) == 1 || !issued(candidate, last) ||
          contains(path, candidate)) {
        continue;
      }
      if (++checks_ > kMaxIssuerChecks) return;
      path.push_back(candidate);
      extend(path);
      path.pop_back();
    }
  }

  static bool issued(X509* issuer, X509* certificate) {
    return X509_check_issued(issuer, certificate) == X509_V_OK;
  }

  bool isTrusted(X509* certificate) {
    STACK_OF(X509)* same_name = trusted(X509_get_subject_name(certificate));
    for (int i = 0; same_name != nullptr && i < sk_X509_num(same_name); ++i) {
      if (X509_cmp(sk_X509_value(same_name, i), certificate) == 0) return true;
    }
    return false;
  }

  // The trusted certificates named `name`, held until the search ends.
  STACK_OF(X509) * trusted(const X509_NAME* name) {
    STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(lookup_.get(), name);
    if (found == nullptr) return nullptr;
    held_.emplace_back(found);
    return found;
  }

  STACK_OF(X509) * sent_;
  StoreContext lookup_;
  std::vector<OwnedStack> held_;
  std::vector<Path> found_;
  int checks_ = 0;
};

// The chain that `path` verifies as, or none: `path` as it is, its last certificate
// the only trust anchor (self-signed or not) and the others the only intermediates,
// with the parameters of `param` (host or address, time, purpose) at security level
// `auth_level`.
OwnedStack verifiedAlong(const Path& path, const X509_VERIFY_PARAM* param, int auth_level) {
  StoreContext context(X509_STORE_CTX_new());
  StackView untrusted(sk_X509_new_null());
  StackView anchors(sk_X509_new_null());
  if (!context || !untrusted || !anchors) return nullptr;
  for (std::size_t i = 1; i + 1 < path.size(); ++i) sk_X509_push(untrusted.get(), path[i]);
  sk_X509_push(anchors.get(), path.back());
  if (X509_STORE_CTX_init(context.get(), nullptr, path.front(), untrusted.get()) != 1) {
    return nullptr;
  }
  X509_STORE_CTX_set0_trusted_stack(context.get(), anchors.get());
  // The same set-up as the handshake's own verification.
  X509_STORE_CTX_set_default(context.get(), "ssl_server");
  X509_VERIFY_PARAM* own = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_auth_level(own, auth_level);
  X509_VERIFY_PARAM_set1(own, param);
  // The anchor ends the chain whether or not it is self-signed.
  X509_VERIFY_PARAM_set_flags(own, X509_V_FLAG_PARTIAL_CHAIN);
  // OpenSSL may find a shorter chain among the same certificates; that one counts in
  // its own right if the search found it.
  if (X509_verify_cert(context.get()) != 1 ||
      !samePath(path, X509_STORE_CTX_get0_chain(context.get()))) {
    return nullptr;
  }
  return OwnedStack(X509_STORE_CTX_get1_chain(context.get()));
}

CertificateChain share(const Path& path) {
  CertificateChain chain;
  chain.reserve(path.size());
  for (X509* certificate : path) chain.push_back(ShareCertificate(certificate));
  return chain;
}

}  // namespace

bool VerifyAnotherPath(X509_STORE_CTX* store) {
  // A mismatch of the name is found only once a chain is trusted, and every path
  // starts with the same certificate.
  const int error = X509_STORE_CTX_get_error(store);
  if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return false;
  }
  const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  PathSearch search(X509_STORE_CTX_get0_store(store), X509_STORE_CTX_get0_untrusted(store));
  for (const Path& path : search.From(X509_STORE_CTX_get0_cert(store))) {
    if (OwnedStack chain = verifiedAlong(path, param, X509_VERIFY_PARAM_get_auth_level(param))) {
      X509_STORE_CTX_set0_verified_chain(store, chain.release());
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return true;
    }
  }
  return false;
}

std::vector<OtherPath> OtherPaths(SSL* ssl, STACK_OF(X509) * verified) {
  std::vector<OtherPath> others;
  X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  PathSearch search(store, SSL_get_peer_cert_chain(ssl));
  for (const Path& path : search.From(sk_X509_value(verified, 0))) {
    if (samePath(path, verified)) continue;
    const bool verifies =
        verifiedAlong(path, SSL_get0_param(ssl), SSL_get_security_level(ssl)) != nullptr;
    others.push_back({share(path), verifies});
  }
  ERR_clear_error();
  return others;
}

}  // namespace quellmark::probe
