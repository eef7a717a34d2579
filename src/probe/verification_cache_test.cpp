#include "probe/verification_cache.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "probe/probe_result.h"
#include "probe/verified_chains.h"

namespace quellmark::probe {
namespace {

using Key = std::shared_ptr<EVP_PKEY>;

// Ed25519: once OpenSSL's built-in key methods are in use (builtin_key_methods.h), as
// other tests of this binary make them, an EC key no longer signs.
Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free); }

// Seconds since the epoch of the days the test certificates are about.
constexpr std::time_t kDay = 24 * 3600;
constexpr std::time_t kStart = 1'700'000'000;

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

struct Issued {
  Certificate certificate;
  Key key;
};

// A certificate named `name` for `key`, valid for the days [from, to) after kStart,
// signed by `issuer` (itself when null); a CA unless it has `names` (its
// subjectAltName).
Issued issue(const std::string& name, Key key, const Issued* issuer, int from = 0, int to = 30,
             const char* names = nullptr) {
  X509* certificate = X509_new();
  X509_set_version(certificate, X509_VERSION_3);
  static long serial = 0;
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? const_cast<X509*>(issuer->certificate.get()) : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  X509_time_adj_ex(X509_getm_notBefore(certificate), from, 0, const_cast<std::time_t*>(&kStart));
  X509_time_adj_ex(X509_getm_notAfter(certificate), to, 0, const_cast<std::time_t*>(&kStart));
  X509_set_pubkey(certificate, key.get());
  addExtension(certificate, signer, NID_subject_key_identifier, "hash");
  addExtension(certificate, signer, NID_authority_key_identifier, "keyid");
  if (names != nullptr) {
    addExtension(certificate, signer, NID_subject_alt_name, names);
  } else {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign");
  }
  EXPECT_GT(X509_sign(certificate, issuer != nullptr ? issuer->key.get() : key.get(), nullptr), 0)
      << name;
  Issued issued{ShareCertificate(certificate), key};
  X509_free(certificate);
  return issued;
}

// A copy of `certificate` decoded afresh, as a new connection holds it.
X509* decodedAgain(const Certificate& certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate.get(), &der);
  const unsigned char* reading = der;
  X509* copy = d2i_X509(nullptr, &reading, length);
  OPENSSL_free(der);
  return copy;
}

int verifications = 0;  // calls of the store's verify callback: OpenSSL verified

int countVerification(int ok, X509_STORE_CTX*) {
  ++verifications;
  return ok;
}

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreDeleter>;

Store newStore(const std::vector<Certificate>& trusted) {
  Store store(X509_STORE_new());
  for (const Certificate& certificate : trusted) {
    X509_STORE_add_cert(store.get(), const_cast<X509*>(certificate.get()));
  }
  X509_STORE_set_verify_cb(store.get(), countVerification);
  return store;
}

// What a verification ended with, in terms that compare across connections: its
// outcome, its error, and each certificate of its chain as the position the peer sent
// it at or as the trust store's certificate, with its subject.
struct Outcome {
  bool verified = false;
  int error = 0;
  std::vector<std::string> chain;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << (outcome.verified ? "verified" : "failed") << ", error " << outcome.error << ":";
  for (const std::string& link : outcome.chain) out << " " << link;
  return out;
}

struct Connection {
  const std::vector<Certificate>& sent;
  const char* host = nullptr;
  const char* ip = nullptr;
  std::time_t time = kStart + kDay;
};

// Verifies `connection`'s certificates, decoded afresh, against `store` as the
// handshake sets it up, with VerifyPeerChain or, when not `remembered`, with OpenSSL's
// verification followed by VerifyAnotherPath.
Outcome verify(X509_STORE* store, const Connection& connection, bool remembered) {
  STACK_OF(X509)* sent = sk_X509_new_null();
  for (const Certificate& certificate : connection.sent) {
    sk_X509_push(sent, decodedAgain(certificate));
  }
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, sk_X509_value(sent, 0), sent);
  X509_STORE_CTX_set_default(context, "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (connection.host != nullptr) X509_VERIFY_PARAM_set1_host(param, connection.host, 0);
  if (connection.ip != nullptr) X509_VERIFY_PARAM_set1_ip_asc(param, connection.ip);
  X509_VERIFY_PARAM_set_time(param, connection.time);

  Outcome outcome;
  outcome.verified = remembered ? VerifyPeerChain(context)
                                : X509_verify_cert(context) == 1 || VerifyAnotherPath(context);
  outcome.error = X509_STORE_CTX_get_error(context);
  const STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  for (int i = 0; outcome.verified && i < sk_X509_num(chain); ++i) {
    X509* certificate = sk_X509_value(chain, i);
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
    std::string link = "store " + std::string(name);
    for (int position = 0; position < sk_X509_num(sent); ++position) {
      if (sk_X509_value(sent, position) == certificate) {
        link = "sent " + std::to_string(position);
      }
    }
    outcome.chain.push_back(link);
  }
  X509_STORE_CTX_free(context);
  sk_X509_pop_free(sent, X509_free);
  return outcome;
}

// The chains of the probe suites: each connection is verified afresh, then twice
// through the cache, and the three must agree; the second through the cache must not
// have verified anything when the chain verified, and must have when it did not.
TEST(VerificationCacheTest, RememberedOutcomesMatchFreshOnes) {
  const Key intermediate_key = newKey();
  const Issued root = issue("root", newKey(), nullptr, -10, 3650);
  const Issued other_root = issue("other root", newKey(), nullptr, -10, 3650);
  const Issued intermediate = issue("intermediate", intermediate_key, &root, -5, 365);
  // The same name and key, issued by a root the store does not hold.
  const Issued cross = issue("intermediate", intermediate_key, &other_root, -5, 365);
  const Issued expired_intermediate = issue("intermediate", intermediate_key, &root, -5, 0);
  const char* const kNames = "DNS:farm.test,IP:127.0.0.1";
  const Issued leaf = issue("leaf", newKey(), &intermediate, -1, 30, kNames);
  const Issued short_leaf = issue("leaf", newKey(), &intermediate, -1, 2, kNames);
  const Issued future_leaf = issue("leaf", newKey(), &intermediate, 5, 30, kNames);
  const Issued lone_leaf = issue("leaf", newKey(), &other_root, -1, 30, kNames);

  using Chain = std::vector<Certificate>;
  const Chain served{leaf.certificate, intermediate.certificate};
  const std::vector<Certificate> with_root{root.certificate};
  struct Case {
    std::string name;
    Chain sent;
    std::vector<Certificate> trusted;
    const char* host = "farm.test";
    const char* ip = nullptr;
    std::time_t time = kStart + kDay;
  } cases[] = {
      {"leaf and intermediate", served, with_root},
      {"by address", served, with_root, nullptr, "127.0.0.1"},
      {"another address", served, with_root, nullptr, "127.0.0.2"},
      {"another name", served, with_root, "other.test"},
      {"no name", served, with_root, nullptr},
      {"root sent", {leaf.certificate, intermediate.certificate, root.certificate}, with_root},
      {"wrong order", {leaf.certificate, root.certificate, intermediate.certificate}, with_root},
      {"intermediate missing", {leaf.certificate}, with_root},
      {"unknown root", {lone_leaf.certificate}, with_root},
      {"untrusted intermediate first",
       {leaf.certificate, cross.certificate, intermediate.certificate},
       with_root},
      {"intermediate as anchor", served, {intermediate.certificate}},
      {"intermediate and root as anchors", served, {intermediate.certificate, root.certificate}},
      {"two roots",
       {leaf.certificate, cross.certificate, intermediate.certificate},
       {root.certificate, other_root.certificate}},
      {"leaf trusted", {leaf.certificate}, {leaf.certificate}},
      {"expired intermediate", {leaf.certificate, expired_intermediate.certificate}, with_root},
      {"leaf not yet valid", {future_leaf.certificate, intermediate.certificate}, with_root},
      {"leaf past its end",
       {short_leaf.certificate, intermediate.certificate},
       with_root,
       "farm.test",
       nullptr,
       kStart + 3 * kDay},
  };
  for (const Case& c : cases) {
    const Connection connection{c.sent, c.host, c.ip, c.time};
    const Outcome fresh = verify(newStore(c.trusted).get(), connection, false);
    const Store store = newStore(c.trusted);
    const Outcome first = verify(store.get(), connection, true);
    verifications = 0;
    const Outcome again = verify(store.get(), connection, true);
    EXPECT_EQ(first, fresh) << c.name;
    EXPECT_EQ(again, fresh) << c.name;
    EXPECT_EQ(verifications == 0, fresh.verified) << c.name << ": " << verifications;
  }
}

// A remembered chain stands only while each of its certificates is valid, and only for
// the certificates, name and address it was verified for.
TEST(VerificationCacheTest, RemembersOnlyWhatAFreshVerificationWouldRepeat) {
  const Issued root = issue("root", newKey(), nullptr, -10, 3650);
  const Issued intermediate = issue("intermediate", newKey(), &root, -5, 3);
  const Issued leaf = issue("leaf", newKey(), &intermediate, -1, 30, "DNS:farm.test");
  const Issued other_leaf = issue("leaf", newKey(), &intermediate, -1, 30, "DNS:other.test");
  const std::vector<Certificate> served{leaf.certificate, intermediate.certificate};
  const std::vector<Certificate> other{other_leaf.certificate, intermediate.certificate};
  const Store store = newStore({root.certificate});
  ASSERT_TRUE(verify(store.get(), {served, "farm.test"}, true).verified);

  struct Case {
    std::string name;
    Connection connection;
  } cases[] = {
      {"the intermediate has expired", {served, "farm.test", nullptr, kStart + 4 * kDay}},
      {"another name", {served, "other.test"}},
      {"another certificate for the name", {other, "farm.test"}},
  };
  for (const Case& c : cases) {
    const Outcome fresh = verify(newStore({root.certificate}).get(), c.connection, false);
    EXPECT_EQ(verify(store.get(), c.connection, true), fresh) << c.name;
  }
}

// --- The verified chains of whole handshakes ---

struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;
struct SSLDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Connection_ = std::unique_ptr<SSL, SSLDeleter>;

// A client context that trusts `trusted` and verifies as the probes do.
Context clientContext(const std::vector<Certificate>& trusted) {
  Context context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_cert_store(context.get(), newStore(trusted).release());
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(
      context.get(), [](X509_STORE_CTX* store, void*) { return VerifyPeerChain(store) ? 1 : 0; },
      nullptr);
  return context;
}

// A server that sends `sent`, its own certificate (of `key`) first.
Context serverContext(const std::vector<Certificate>& sent, const Key& key) {
  Context context(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(context.get(), const_cast<X509*>(sent[0].get()));
  for (std::size_t i = 1; i < sent.size(); ++i) {
    SSL_CTX_add1_chain_cert(context.get(), const_cast<X509*>(sent[i].get()));
  }
  SSL_CTX_use_PrivateKey(context.get(), key.get());
  return context;
}

// The subjects of each chain, with the position the peer sent each certificate at or
// "store" for the trust store's.
std::vector<std::string> described(const std::vector<CertificateChain>& chains, SSL* client) {
  std::vector<std::string> described;
  const STACK_OF(X509)* sent = SSL_get_peer_cert_chain(client);
  for (const CertificateChain& chain : chains) {
    std::string line;
    for (const Certificate& certificate : chain) {
      char name[256];
      X509_NAME_oneline(X509_get_subject_name(certificate.get()), name, sizeof name);
      std::string where = "store";
      for (int i = 0; i < sk_X509_num(sent); ++i) {
        if (sk_X509_value(sent, i) == certificate.get()) where = std::to_string(i);
      }
      line += std::string(name) + "@" + where + " ";
    }
    described.push_back(line);
  }
  return described;
}

// Hands the whole handshake between `client` of `client_context` and a server of
// `server_context` over memory, at `time`, and describes the client's verified chains
// (none when the handshake fails).
std::vector<std::string> handshakeChains(SSL_CTX* client_context, SSL_CTX* server_context,
                                         std::time_t time) {
  Connection_ client(SSL_new(client_context));
  Connection_ server(SSL_new(server_context));
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  SSL_set1_host(client.get(), "farm.test");
  X509_VERIFY_PARAM_set_time(SSL_get0_param(client.get()), time);
  bool client_done = false;
  for (int turn = 0; turn < 20 && !client_done; ++turn) {
    client_done = SSL_do_handshake(client.get()) == 1;
    SSL_do_handshake(server.get());
  }
  if (!client_done) return {};
  return described(VerifiedChains(client.get()), client.get());
}

// Chains with more than one path, and paths whose certificates enter or leave their
// validity: a context that has seen the same certificates before must report what a
// fresh one reports, at every time.
TEST(VerificationCacheTest, RememberedPathsMatchFreshOnes) {
  const Key intermediate_key = newKey();
  const Key leaf_key = newKey();
  const Issued root = issue("root", newKey(), nullptr, -10, 3650);
  const Issued other_root = issue("other root", newKey(), nullptr, -10, 3650);
  const Issued intermediate = issue("intermediate", intermediate_key, &root, -5, 365);
  // The intermediate's name and key under the other root: a second path, valid until
  // day 3, or only from day 5.
  const Issued cross_until_3 = issue("intermediate", intermediate_key, &other_root, -5, 3);
  const Issued cross_from_5 = issue("intermediate", intermediate_key, &other_root, 5, 365);
  const Issued leaf = issue("leaf", leaf_key, &intermediate, -1, 30, "DNS:farm.test");

  using Chain = std::vector<Certificate>;
  struct Case {
    std::string name;
    Chain sent;
    std::vector<Certificate> trusted;
  } cases[] = {
      {"one path", {leaf.certificate, intermediate.certificate}, {root.certificate}},
      {"intermediate and root as anchors",
       {leaf.certificate, intermediate.certificate},
       {intermediate.certificate, root.certificate}},
      {"second path until day 3",
       {leaf.certificate, intermediate.certificate, cross_until_3.certificate},
       {root.certificate, other_root.certificate}},
      {"second path from day 5",
       {leaf.certificate, cross_from_5.certificate, intermediate.certificate},
       {root.certificate, other_root.certificate}},
  };
  const std::time_t days[] = {1, 2, 4, 6, 2};
  for (const Case& c : cases) {
    const Context server = serverContext(c.sent, leaf_key);
    const Context remembering = clientContext(c.trusted);
    for (std::time_t day : days) {
      const std::time_t time = kStart + day * kDay;
      const auto fresh = handshakeChains(clientContext(c.trusted).get(), server.get(), time);
      ASSERT_FALSE(fresh.empty()) << c.name << ", day " << day;
      for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(handshakeChains(remembering.get(), server.get(), time), fresh)
            << c.name << ", day " << day;
      }
    }
  }
}

}  // namespace
}  // namespace quellmark::probe
