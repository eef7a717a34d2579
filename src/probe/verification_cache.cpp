#include "probe/verification_cache.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "probe/probe_result.h"
#include "probe/verified_chains.h"

namespace quellmark::probe {
namespace {

// Plenty for a sweep whose targets share a few chains, and a bound on the memory of
// one whose targets each send their own: past it, everything kept is forgotten at once.
constexpr std::size_t kMaxKept = 4096;

// One certificate of a kept chain: the peer's at position `sent` (0 its own, then the
// ones it sent in their order), or, when the trust store gave it, `trusted`.
struct Link {
  int sent = -1;
  Certificate trusted;

  friend bool operator==(const Link& a, const Link& b) {
    return a.sent == b.sent && a.trusted.get() == b.trusted.get();
  }
};

// The bounds of a certificate's validity, in seconds since the epoch.
struct Validity {
  std::time_t not_before = 0;
  std::time_t not_after = 0;
};

// Certificates whose validity an outcome may depend on, each with where it stood
// (standingOf) when the outcome was made: the outcome stands while none has moved.
// Their bounds are kept as numbers, so that checking them costs next to nothing. A
// watch that could not take a certificate's bounds (`whole` false) never stands.
struct Watch {
  struct Watched {
    Link link;
    Validity validity;
    int standing = 0;
  };
  std::vector<Watched> certificates;
  bool whole = true;
};

// A verified chain, and what a fresh verification could build another one from.
struct KeptChain {
  std::vector<Link> chain;
  Watch watch;
};

// The other paths found beside one verified chain (verified_chains.h), each with
// whether it verified, and their certificates.
struct KeptPaths {
  struct Path {
    std::vector<Link> links;
    bool verifies = false;
  };
  std::vector<Link> beside;
  std::vector<Path> paths;
  Watch watch;
};

// What one trust store remembers.
struct StoreMemory {
  std::mutex mutex;
  // Guarded by mutex, by the digest of a connection's certificates and settings: the
  // chain that verified, and the other paths.
  std::unordered_map<std::string, KeptChain> chains;
  std::unordered_map<std::string, KeptPaths> paths;
};

void forgetStore(void*, void* memory, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<StoreMemory*>(memory);
}

int storeMemoryIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, forgetStore);
  return index;
}

StoreMemory& memoryOf(X509_STORE* store) {
  static std::mutex attaching;
  const std::lock_guard lock(attaching);
  auto* memory = static_cast<StoreMemory*>(X509_STORE_get_ex_data(store, storeMemoryIndex()));
  if (memory == nullptr) {
    memory = new StoreMemory;
    X509_STORE_set_ex_data(store, storeMemoryIndex(), memory);
  }
  return *memory;
}

// The peer's certificates in the order that Link::sent counts them: its own, then the
// chain as it sent it (which for a client starts with the same certificate again), as
// libssl hands them to the verification.
std::vector<X509*> sentCertificates(X509* own, const STACK_OF(X509) * chain) {
  std::vector<X509*> sent{own};
  for (int i = 0; i < sk_X509_num(chain); ++i) sent.push_back(sk_X509_value(chain, i));
  return sent;
}

void appendNumber(std::string& material, std::uint64_t number) {
  material.append(reinterpret_cast<const char*>(&number), sizeof number);
}

// Each part goes in with its length first, so that no two inputs run together.
void appendPart(std::string& material, std::string_view part) {
  appendNumber(material, part.size());
  material.append(part);
}

// SHA-256 of everything the outcome depends on but the trust store and the time, at
// security level `auth_level`.
std::string keyOf(const std::vector<X509*>& sent, X509_VERIFY_PARAM* param, int auth_level) {
  std::string material;
  for (X509* certificate : sent) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return {};
    appendPart(material, std::string_view(reinterpret_cast<const char*>(der),
                                          static_cast<std::size_t>(length)));
    OPENSSL_free(der);
  }
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  appendPart(material, host != nullptr ? host : "");
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  appendPart(material, ip != nullptr ? ip : "");
  OPENSSL_free(ip);
  appendNumber(material, X509_VERIFY_PARAM_get_flags(param));
  appendNumber(material, X509_VERIFY_PARAM_get_inh_flags(param));
  appendNumber(material, X509_VERIFY_PARAM_get_hostflags(param));
  appendNumber(material, static_cast<std::uint64_t>(X509_VERIFY_PARAM_get_depth(param)));
  appendNumber(material, static_cast<std::uint64_t>(auth_level));

  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (sha256 == nullptr ||
      EVP_Digest(material.data(), material.size(), digest, &size, sha256, nullptr) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// The time a verification with `param` checks validity at.
std::time_t verificationTime(X509_VERIFY_PARAM* param) {
  if ((X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_USE_CHECK_TIME) != 0) {
    return X509_VERIFY_PARAM_get_time(param);
  }
  return std::time(nullptr);
}

// Where `certificate` stands at `when`, as OpenSSL's own check finds it: before its
// validity (-1), within it (0) or past it (1).
int standingOf(const X509* certificate, std::time_t when) {
  if (X509_cmp_time(X509_get0_notBefore(certificate), &when) >= 0) return -1;
  return X509_cmp_time(X509_get0_notAfter(certificate), &when) > 0 ? 0 : 1;
}

// The same from the bounds, which X509_cmp_time compares as "at or before".
int standingOf(const Validity& validity, std::time_t when) {
  if (validity.not_before > when) return -1;
  return validity.not_after > when ? 0 : 1;
}

std::optional<std::time_t> secondsOf(const ASN1_TIME* time) {
  std::tm broken_down{};
  if (ASN1_TIME_to_tm(time, &broken_down) != 1) return std::nullopt;
  return timegm(&broken_down);
}

// The certificate of `link` among the connection's certificates `sent`.
X509* certificateOf(const Link& link, const std::vector<X509*>& sent) {
  return link.trusted ? const_cast<X509*>(link.trusted.get())
                      : sent[static_cast<std::size_t>(link.sent)];
}

// `certificate` as a link: by its position if the peer sent it, else (the trust
// store's) held.
Link linkOf(X509* certificate, const std::vector<X509*>& sent) {
  Link link;
  for (std::size_t position = 0; position < sent.size(); ++position) {
    if (sent[position] == certificate) {
      link.sent = static_cast<int>(position);
      return link;
    }
  }
  link.trusted = ShareCertificate(certificate);
  return link;
}

std::vector<Link> linksOf(const STACK_OF(X509) * chain, const std::vector<X509*>& sent) {
  std::vector<Link> links;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    links.push_back(linkOf(sk_X509_value(chain, i), sent));
  }
  return links;
}

// The kept chain `links` over this connection's certificates.
STACK_OF(X509) * chainAlong(const std::vector<Link>& links, const std::vector<X509*>& sent) {
  STACK_OF(X509)* chain = sk_X509_new_reserve(nullptr, static_cast<int>(links.size()));
  if (chain == nullptr) return nullptr;
  for (const Link& link : links) {
    X509* certificate = certificateOf(link, sent);
    X509_up_ref(certificate);
    sk_X509_push(chain, certificate);
  }
  return chain;
}

// Adds `certificate` to `watch` unless it is there already. Its bounds are taken only
// when reading them gives what OpenSSL's own check gives at `when`: a time that check
// refuses (it wants whole seconds in UTC) leaves the watch not whole.
void watchOver(Watch& watch, X509* certificate, const std::vector<X509*>& sent, std::time_t when) {
  for (const Watch::Watched& watched : watch.certificates) {
    if (certificateOf(watched.link, sent) == certificate) return;
  }
  const std::optional<std::time_t> not_before = secondsOf(X509_get0_notBefore(certificate));
  const std::optional<std::time_t> not_after = secondsOf(X509_get0_notAfter(certificate));
  const int standing = standingOf(certificate, when);
  Validity validity;
  if (not_before && not_after) validity = {*not_before, *not_after};
  const std::time_t edges[] = {validity.not_before - 1, validity.not_before, validity.not_after - 1,
                               validity.not_after};
  bool agrees = not_before && not_after && standingOf(validity, when) == standing;
  for (std::time_t edge : edges) {
    agrees = agrees && standingOf(validity, edge) == standingOf(certificate, edge);
  }
  watch.whole = watch.whole && agrees;
  watch.certificates.push_back({linkOf(certificate, sent), validity, standing});
}

bool unmoved(const Watch& watch, std::time_t when) {
  if (!watch.whole) return false;
  for (const Watch::Watched& watched : watch.certificates) {
    if (standingOf(watched.validity, when) != watched.standing) return false;
  }
  return true;
}

// The trust store's names that a verification looks up at most for one connection
// before its outcome is not worth keeping.
constexpr std::size_t kMaxWatchedIssuers = 32;

// Watches every certificate that a fresh verification of `sent` could build a chain
// from, and so choose differently once one enters or leaves its validity (OpenSSL
// takes the first issuer that is valid): those the peer sent, and the trusted ones
// named as the issuer of one of those or of another such. False when there are too
// many names to look up.
bool watchCandidates(X509_STORE_CTX* store, const std::vector<X509*>& sent, std::time_t when,
                     Watch& watch) {
  for (X509* certificate : sent) watchOver(watch, certificate, sent, when);
  std::vector<const X509_NAME*> looked_up;
  ERR_set_mark();
  for (std::size_t next = 0; next < watch.certificates.size(); ++next) {
    const X509_NAME* issuer =
        X509_get_issuer_name(certificateOf(watch.certificates[next].link, sent));
    bool seen = false;
    for (const X509_NAME* name : looked_up) seen = seen || X509_NAME_cmp(name, issuer) == 0;
    if (seen) continue;
    if (looked_up.size() == kMaxWatchedIssuers) {
      ERR_pop_to_mark();
      return false;
    }
    looked_up.push_back(issuer);
    STACK_OF(X509)* named = X509_STORE_CTX_get1_certs(store, const_cast<X509_NAME*>(issuer));
    for (int i = 0; i < sk_X509_num(named); ++i) {
      watchOver(watch, sk_X509_value(named, i), sent, when);
    }
    sk_X509_pop_free(named, X509_free);
  }
  ERR_pop_to_mark();
  return watch.whole;
}

// The key of the verification of a connection's chain, kept on the connection for
// finding its other paths (VerifiedChains) under the same key, without working it out
// again.
void forgetKey(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(key);
}

int connectionKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, forgetKey);
  return index;
}

void keepKeyOn(X509_STORE_CTX* store, const std::string& key) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr || key.empty()) return;
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, connectionKeyIndex()));
  SSL_set_ex_data(ssl, connectionKeyIndex(), new std::string(key));
}

std::string keyOf(SSL* ssl) {
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, connectionKeyIndex()));
  return key != nullptr ? *key : std::string();
}

// Forgets everything of `kept` at once when it has grown to its bound.
template <typename Map>
void makeRoom(Map& kept) {
  if (kept.size() >= kMaxKept) kept.clear();
}

}  // namespace

bool VerifyPeerChain(X509_STORE_CTX* store) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  const std::vector<X509*> sent =
      sentCertificates(X509_STORE_CTX_get0_cert(store), X509_STORE_CTX_get0_untrusted(store));
  const std::string key = keyOf(sent, param, X509_VERIFY_PARAM_get_auth_level(param));
  const std::time_t when = verificationTime(param);
  StoreMemory& memory = memoryOf(X509_STORE_CTX_get0_store(store));
  if (!key.empty()) {
    const std::lock_guard lock(memory.mutex);
    if (const auto kept = memory.chains.find(key); kept != memory.chains.end()) {
      if (unmoved(kept->second.watch, when)) {
        if (STACK_OF(X509)* chain = chainAlong(kept->second.chain, sent)) {
          X509_STORE_CTX_set0_verified_chain(store, chain);
          X509_STORE_CTX_set_error(store, X509_V_OK);
          keepKeyOn(store, key);
          return true;
        }
      }
      memory.chains.erase(kept);
    }
  }
  if (X509_verify_cert(store) != 1 && !VerifyAnotherPath(store)) return false;
  if (!key.empty()) {
    const STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    KeptChain kept{linksOf(chain, sent), {}};
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      watchOver(kept.watch, sk_X509_value(chain, i), sent, when);
    }
    if (watchCandidates(store, sent, when, kept.watch)) {
      const std::lock_guard lock(memory.mutex);
      makeRoom(memory.chains);
      memory.chains.insert_or_assign(key, std::move(kept));
    }
  }
  keepKeyOn(store, key);
  return true;
}

std::vector<CertificateChain> VerifiedChains(SSL* ssl) {
  STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl);
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE || verified == nullptr ||
      sk_X509_num(verified) == 0) {
    return {};
  }
  const std::vector<X509*> sent =
      sentCertificates(SSL_get0_peer_certificate(ssl), SSL_get_peer_cert_chain(ssl));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // The verification's key covers the same certificates, the name or address and the
  // security level that the other paths are verified with.
  const std::string key = keyOf(ssl);
  const std::time_t when = verificationTime(param);
  std::vector<Link> beside = linksOf(verified, sent);
  std::vector<CertificateChain> chains{ShareCertificates(verified)};
  StoreMemory& memory = memoryOf(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)));
  if (!key.empty()) {
    const std::lock_guard lock(memory.mutex);
    if (const auto kept = memory.paths.find(key); kept != memory.paths.end() &&
                                                  kept->second.beside == beside &&
                                                  unmoved(kept->second.watch, when)) {
      for (const KeptPaths::Path& path : kept->second.paths) {
        if (!path.verifies) continue;
        CertificateChain& chain = chains.emplace_back();
        for (const Link& link : path.links) {
          chain.push_back(ShareCertificate(certificateOf(link, sent)));
        }
      }
      return chains;
    }
  }
  KeptPaths found{std::move(beside), {}, {}};
  for (OtherPath& other : OtherPaths(ssl, verified)) {
    KeptPaths::Path& path = found.paths.emplace_back();
    path.verifies = other.Verifies;
    for (const Certificate& certificate : other.Certificates) {
      X509* held = const_cast<X509*>(certificate.get());
      path.links.push_back(linkOf(held, sent));
      watchOver(found.watch, held, sent, when);
    }
    if (other.Verifies) chains.push_back(std::move(other.Certificates));
  }
  if (!key.empty() && found.watch.whole) {
    const std::lock_guard lock(memory.mutex);
    makeRoom(memory.paths);
    memory.paths.insert_or_assign(key, std::move(found));
  }
  return chains;
}

}  // namespace quellmark::probe
