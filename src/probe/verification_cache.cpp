#include "probe/verification_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <ctime>
#include <mutex>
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
};

// What one trust store remembers.
struct StoreMemory {
  std::mutex mutex;
  // Guarded by mutex: by the digest of the certificates and settings, the chain that
  // verified.
  std::unordered_map<std::string, std::vector<Link>> chains;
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

// The peer's certificates in the order that Link::sent counts them.
std::vector<X509*> sentCertificates(X509_STORE_CTX* store) {
  std::vector<X509*> sent{X509_STORE_CTX_get0_cert(store)};
  const STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; i < sk_X509_num(untrusted); ++i) sent.push_back(sk_X509_value(untrusted, i));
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

// SHA-256 of everything the outcome depends on but the trust store and the time.
std::string keyOf(const std::vector<X509*>& sent, X509_VERIFY_PARAM* param) {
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
  appendNumber(material, static_cast<std::uint64_t>(X509_VERIFY_PARAM_get_auth_level(param)));

  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (sha256 == nullptr ||
      EVP_Digest(material.data(), material.size(), digest, &size, sha256, nullptr) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Whether `certificate` is within its validity at the verification's time, as
// OpenSSL's own check finds it.
bool withinValidity(const X509* certificate, X509_VERIFY_PARAM* param) {
  time_t check_time = 0;
  time_t* when = nullptr;  // now
  if ((X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_USE_CHECK_TIME) != 0) {
    check_time = X509_VERIFY_PARAM_get_time(param);
    when = &check_time;
  }
  return X509_cmp_time(X509_get0_notBefore(certificate), when) < 0 &&
         X509_cmp_time(X509_get0_notAfter(certificate), when) > 0;
}

// The kept chain `links` over this connection's certificates, or none when one of its
// certificates is out of its validity.
STACK_OF(X509) * chainAlong(const std::vector<Link>& links, const std::vector<X509*>& sent,
                            X509_VERIFY_PARAM* param) {
  STACK_OF(X509)* chain = sk_X509_new_reserve(nullptr, static_cast<int>(links.size()));
  if (chain == nullptr) return nullptr;
  for (const Link& link : links) {
    X509* certificate = link.trusted ? const_cast<X509*>(link.trusted.get())
                                     : sent[static_cast<std::size_t>(link.sent)];
    if (!withinValidity(certificate, param)) {
      sk_X509_pop_free(chain, X509_free);
      return nullptr;
    }
    X509_up_ref(certificate);
    sk_X509_push(chain, certificate);
  }
  return chain;
}

// `chain` as links: a certificate the peer sent by its position, any other (the trust
// store's) held.
std::vector<Link> linksOf(const STACK_OF(X509) * chain, const std::vector<X509*>& sent) {
  std::vector<Link> links;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* certificate = sk_X509_value(chain, i);
    Link link;
    for (std::size_t position = 0; position < sent.size(); ++position) {
      if (sent[position] == certificate) {
        link.sent = static_cast<int>(position);
        break;
      }
    }
    if (link.sent < 0) link.trusted = ShareCertificate(certificate);
    links.push_back(std::move(link));
  }
  return links;
}

}  // namespace

bool VerifyPeerChain(X509_STORE_CTX* store) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  const std::vector<X509*> sent = sentCertificates(store);
  const std::string key = keyOf(sent, param);
  StoreMemory& memory = memoryOf(X509_STORE_CTX_get0_store(store));
  if (!key.empty()) {
    const std::lock_guard lock(memory.mutex);
    if (const auto kept = memory.chains.find(key); kept != memory.chains.end()) {
      if (STACK_OF(X509)* chain = chainAlong(kept->second, sent, param)) {
        X509_STORE_CTX_set0_verified_chain(store, chain);
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return true;
      }
      memory.chains.erase(kept);
    }
  }
  if (X509_verify_cert(store) != 1 && !VerifyAnotherPath(store)) return false;
  if (!key.empty()) {
    std::vector<Link> links = linksOf(X509_STORE_CTX_get0_chain(store), sent);
    const std::lock_guard lock(memory.mutex);
    if (memory.chains.size() >= kMaxKept) memory.chains.clear();
    memory.chains.insert_or_assign(key, std::move(links));
  }
  return true;
}

}  // namespace quellmark::probe
