/*
 * Feeds small YAML texts to the web configuration decoder and compares what comes back with the
 * expected settings or the exact error message. A text and a folder go into DecodeWebConfig, and
 * the result holds either a WebConfig or an error. The tests of accepted files look at its fields
 * directly or through settingsOf, which flattens them into one comparable line, while the tables
 * of refused files match the full message, line number included. The tests share nothing but
 * constant hash strings, so they can run in any order; the file system is touched only by the last
 * test, which asks for a path that does not exist.
 */
#include "config/web_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"

namespace quellmark::config {
namespace {

// Kept as a view, so each place that splices it into YAML wraps it in std::string first, because
// operator+ on strings does not take a string_view. It is 60 characters long: a 7-character prefix
// with variant and cost, then 53 characters of salt and digest.
constexpr std::string_view kHash = "$2y$04$P/v3CEZSXj6Z0aUxN2FQDulOdOjXzJZjZBoM56zPVmhuyrPACERfa";

// Made by `htpasswd -nbBC 4 prometheus 's3cret pass'`.
const std::string kBcryptHtpasswd(kHash);
// A test vector of the bcrypt implementations: the password "U*U".
const std::string kBcryptVector = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

// Most rows change one part of a well-formed hash. substr(7) drops the "$2y$04$" prefix and leaves
// the 53 characters behind it, so a new prefix of the same length keeps the total at 60 and only
// the variant or the cost can decide. The accepted "$2b$31$" and the refused "$2y$32$" pin the
// upper end of the cost range, "$2y$03$" the lower one. For the length, 59 and 61 characters both
// fail; 59 plus "!" is 60 again, so that row fails on the alphabet alone.
TEST(BcryptTest, IsBcryptHash) {
  // The hash is an owning string because many rows are put together at run time.
  struct Case {
    std::string hash;
    bool want;
  } cases[] = {
      {kBcryptHtpasswd, true},
      {kBcryptVector, true},
      {"$2b$31$" + kBcryptHtpasswd.substr(7), true},
      {"$2x$04$" + kBcryptHtpasswd.substr(7), false},  // the old, broken variant
      {"$2y$03$" + kBcryptHtpasswd.substr(7), false},  // cost below 4
      {"$2y$32$" + kBcryptHtpasswd.substr(7), false},
      {"$2y$4a$" + kBcryptHtpasswd.substr(7), false},
      {kBcryptHtpasswd.substr(0, 59), false},
      {kBcryptHtpasswd + "x", false},
      {kBcryptHtpasswd.substr(0, 59) + "!", false},
      {"$6$rounds=5000$salt$hash", false},
      {"plain-password", false},
      {"", false},
  };
  // Printing the hash tells which row failed, as the rows carry no name; EXPECT lets the remaining
  // rows run.
  for (const Case& c : cases) EXPECT_EQ(IsBcryptHash(c.hash), c.want) << c.hash;
}

// Covers the three ways a path resolves against the folder /etc/quellmark: a relative one is
// appended, an absolute one is kept as it stands, and "../ca.pem" is folded to /etc/ca.pem with no
// ".." left in it.
TEST(DecodeWebConfigTest, ReadsEveryField) {
  // The same hash is given once as a plain scalar and once in single quotes, so both spellings
  // must decode to the same text. The first literal is wrapped in std::string so that the +
  // operators join strings rather than pointers.
  const std::string text = std::string(
                               "tls_server_config:\n"
                               "  cert_file: certs/server.crt\n"
                               "  key_file: /etc/keys/server.key\n"
                               "  client_auth_type: RequireAndVerifyClientCert\n"
                               "  client_ca_file: ../ca.pem\n"
                               "  min_version: TLS13\n"
                               "basic_auth_users:\n"
                               "  prometheus: ") +
                           std::string(kHash) + "\n  'alice': '" + std::string(kHash) + "'\n";
  const auto config = DecodeWebConfig(text, "/etc/quellmark");
  // Must stop the test here, since the lines below reach into the decoded value. The streamed
  // error is evaluated only when the assertion fails, so a successful result is not asked for one.
  ASSERT_TRUE(config) << config.error().message();
  // TLSServer is an optional, and the checks that follow dereference it.
  ASSERT_TRUE(config->TLSServer);
  EXPECT_EQ(config->TLSServer->CertFile, "/etc/quellmark/certs/server.crt");
  EXPECT_EQ(config->TLSServer->KeyFile, "/etc/keys/server.key");
  EXPECT_EQ(config->TLSServer->ClientCAFile, "/etc/ca.pem");
  EXPECT_EQ(config->TLSServer->ClientAuthType, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(config->TLSServer->MinVersion, TLSVersion::kTLS13);
  // The exact count shows that no further user slipped in; the at() calls below would throw for a
  // name that is absent.
  ASSERT_EQ(config->BasicAuthUsers.size(), 2u);
  EXPECT_EQ(config->BasicAuthUsers.at("prometheus"), kHash);
  EXPECT_EQ(config->BasicAuthUsers.at("alice"), kHash);
}

// Gives one section at a time, to show that neither needs the other and that fields left out keep
// the defaults of the struct.
TEST(DecodeWebConfigTest, DefaultsAndEitherPartAlone) {
  const auto tls = DecodeWebConfig("tls_server_config: {cert_file: c, key_file: k}", "/w");
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ(tls->TLSServer->ClientAuthType, ClientAuth::kNoClientCert);
  EXPECT_EQ(tls->TLSServer->MinVersion, TLSVersion::kTLS12);
  EXPECT_TRUE(tls->BasicAuthUsers.empty());

  const auto auth = DecodeWebConfig("basic_auth_users: {u: '" + std::string(kHash) + "'}", "/w");
  ASSERT_TRUE(auth) << auth.error().message();
  // An absent TLSServer is how plain HTTP is expressed, so basic authentication by itself must not
  // create one.
  EXPECT_FALSE(auth->TLSServer);
  EXPECT_EQ(auth->BasicAuthUsers.size(), 1u);
}

TEST(DecodeWebConfigTest, RefusesBrokenFiles) {
  const std::string hash(kHash);
  // `text` owns its characters because the user rows are concatenated from `hash`; `name` and
  // `want` can be views, as they point at literals.
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view want;
  } cases[] = {
      {"syntax", "tls_server_config: [", "yaml: line 1: end of sequence flow not found"},
      {"not a mapping", "- a", "line 1: the file must be a mapping"},
      {"unknown top-level field", "basic_auth_user: {}",
       "line 1: unknown field \"basic_auth_user\" in the web configuration"},
      {"unknown TLS field", "tls_server_config:\n  cert_file: c\n  ciphers: [a]",
       "line 3: unknown field \"ciphers\" in tls_server_config"},
      {"field twice", "tls_server_config:\n  cert_file: c\n  cert_file: d",
       "line 3: field \"cert_file\" given twice in tls_server_config"},
      {"section twice", "tls_server_config: {}\ntls_server_config: {}",
       "line 2: field \"tls_server_config\" given twice in the web configuration"},
      {"TLS not a mapping", "tls_server_config: yes",
       "line 1: tls_server_config must be a mapping"},
      {"no key", "tls_server_config: {cert_file: c}", "tls_server_config: key_file is missing"},
      {"no certificate", "tls_server_config: {key_file: k}",
       "tls_server_config: cert_file is missing"},
      {"path not text", "tls_server_config: {cert_file: [c], key_file: k}",
       "line 1: cert_file must be text"},
      {"unknown client_auth_type",
       "tls_server_config: {cert_file: c, key_file: k, client_auth_type: RequireClientCerts}",
       "line 1: unknown client_auth_type \"RequireClientCerts\" (one of NoClientCert, "
       "RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, "
       "RequireAndVerifyClientCert)"},
      {"roots without verifying",
       "tls_server_config: {cert_file: c, key_file: k, client_ca_file: r}",
       "tls_server_config: client_ca_file is of no use with client_auth_type NoClientCert; use "
       "VerifyClientCertIfGiven or RequireAndVerifyClientCert"},
      {"unknown min_version", "tls_server_config: {cert_file: c, key_file: k, min_version: 1.2}",
       "line 1: unknown min_version \"1.2\" (one of TLS10, TLS11, TLS12, TLS13)"},
      {"unknown max_version", "tls_server_config: {cert_file: c, key_file: k, max_version: TLS14}",
       "line 1: unknown max_version \"TLS14\" (one of TLS10, TLS11, TLS12, TLS13)"},
      {"min_version above max_version",
       "tls_server_config: {cert_file: c, key_file: k, min_version: TLS13, max_version: TLS12}",
       "tls_server_config: min_version TLS13 is above max_version TLS12"},
      {"min_version above the default max_version's reach",
       "tls_server_config: {cert_file: c, key_file: k, max_version: TLS11}",
       "tls_server_config: min_version TLS12 is above max_version TLS11"},
      {"client auth alone still needs a certificate",
       "tls_server_config: {client_auth_type: NoClientCert}",
       "tls_server_config: cert_file is missing"},
      {"prefer_server_cipher_suites quoted",
       "tls_server_config: {cert_file: c, key_file: k, prefer_server_cipher_suites: 'true'}",
       "line 1: prefer_server_cipher_suites must be true or false"},
      {"http2 not a boolean", "http_server_config:\n  http2: maybe",
       "line 2: http2 must be true or false"},
      {"unknown http_server_config field", "http_server_config:\n  http3: true",
       "line 2: unknown field \"http3\" in http_server_config"},
      {"header the format does not allow", "http_server_config:\n  headers:\n    Content-Type: foo",
       "line 3: http_server_config: HTTP header \"Content-Type\" can not be configured (one of "
       "Strict-Transport-Security, X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, "
       "Content-Security-Policy)"},
      {"header in another case", "http_server_config:\n  headers: {x-frame-options: deny}",
       "line 2: http_server_config: HTTP header \"x-frame-options\" can not be configured (one of "
       "Strict-Transport-Security, X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, "
       "Content-Security-Policy)"},
      {"X-Frame-Options value", "http_server_config:\n  headers:\n    X-Frame-Options: allow",
       "line 3: http_server_config: invalid value \"allow\" for X-Frame-Options (one of deny, "
       "sameorigin)"},
      {"X-Content-Type-Options blank",
       "http_server_config:\n  headers:\n    X-Content-Type-Options:",
       "line 3: http_server_config: invalid value \"\" for X-Content-Type-Options (one of "
       "nosniff)"},
      {"headers not a mapping", "http_server_config: {headers: [a]}",
       "line 1: http_server_config: headers must be a mapping"},
      {"interval without a unit", "rate_limit: {interval: '5', burst: 1}",
       "line 1: rate_limit: interval: missing unit in duration \"5\""},
      {"burst not a number", "rate_limit: {interval: 1s, burst: many}",
       "line 1: rate_limit: burst must be a whole number"},
      {"unknown rate_limit field", "rate_limit: {interval: 1s, bursts: 1}",
       "line 1: unknown field \"bursts\" in rate_limit"},
      {"users not a mapping", "basic_auth_users: [a]",
       "line 1: basic_auth_users must be a mapping of users to hashes"},
      {"hash not bcrypt", "basic_auth_users:\n  bob: $6$salt$0123456789",
       "line 2: basic_auth_users: user \"bob\": the password hash is not a bcrypt hash (60 "
       "characters beginning with $2a$, $2b$ or $2y$)"},
      {"hash missing", "basic_auth_users:\n  bob:",
       "line 2: basic_auth_users: user \"bob\": the password hash is not a bcrypt hash (60 "
       "characters beginning with $2a$, $2b$ or $2y$)"},
      {"user twice", "basic_auth_users:\n  bob: '" + hash + "'\n  bob: '" + hash + "'",
       "line 3: user \"bob\" given twice in basic_auth_users"},
      {"user with a colon", "basic_auth_users:\n  'a:b': '" + hash + "'",
       "line 2: user name \"a:b\" is empty or holds a colon"},
  };
  for (const Case& c : cases) {
    const auto config = DecodeWebConfig(c.text, "/w");
    // Ends the whole test at the first text that loads, because the next line reads the error; the
    // name identifies the row.
    ASSERT_FALSE(config) << c.name;
    // Compares the whole message, so rewording an error, or adding a name to one of the "one of"
    // lists, means changing the rows here as well.
    EXPECT_EQ(config.error().message(), c.want) << c.name;
  }
}

// What a decoded file asks for, in one line: the settings a wrong decoding would change.
std::string settingsOf(const WebConfig& config) {
  // A setting that is not printed here is invisible to the table that uses this function, so a new
  // field needs its own piece of output. Values equal to the default for http2 and cipher order
  // print nothing, which keeps the expected lines short.
  std::string out;
  // Without TLS this part is skipped and the line starts with "users=", which is how the rows show
  // that a section turned nothing on.
  if (config.TLSServer) {
    const TLSServerConfig& tls = *config.TLSServer;
    // For example, max_version TLS12 with no client roots gives "tls NoClientCert ca= TLS12-TLS12;
    // ". An empty "ca=" beside a verifying type stands for the system's roots.
    out += Sprintf("tls %s ca=%s %s-%s%s; ", ClientAuthName(tls.ClientAuthType), tls.ClientCAFile,
                   TLSVersionName(tls.MinVersion), TLSVersionName(tls.MaxVersion),
                   tls.PreferServerCipherSuites ? "" : " client-order");
  }
  // Printed unconditionally, so an empty configuration still gives "users=0" rather than an empty
  // line.
  out += Sprintf("users=%d", config.BasicAuthUsers.size());
  if (!config.HTTPServer.HTTP2) out += " no-http2";
  // Headers are a vector of pairs, so this walks them in the order of the file and a reordering
  // shows up as a mismatch. %q puts quotes around the value, which keeps spaces and semicolons
  // inside it apart from the next setting.
  for (const auto& [name, value] : config.HTTPServer.Headers) {
    out += Sprintf(" %s=%q", name, value);
  }
  // Tests for presence, not for a non-zero burst: a burst of 0 is a real limit and prints as
  // "limit=0/1000000000ns", while an interval of 0 leaves the optional empty and prints nothing.
  if (config.RateLimit) {
    out += Sprintf(" limit=%d/%dns", config.RateLimit->Burst, config.RateLimit->Interval.count());
  }
  return out;
}

// Each row is a text that must load, including odd ones. An empty string for cert_file or
// client_auth_type counts as not given. The older name RequireClientCert comes out as
// RequireAnyClientCert. An unquoted interval of 1500 is taken as nanoseconds, whereas the quoted
// '5' in the table of refusals lacks a unit. The header value 1 is kept as the text "1", and a
// plain `no` is a boolean although a quoted 'true' is refused.
TEST(DecodeWebConfigTest, LoadsWhatTheFormatLoads) {
  // All three members can be views, since every row is made of literals.
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"empty", "", "users=0"},
      {"comments only", "# nothing yet\n", "users=0"},
      {"empty mapping", "{}", "users=0"},
      {"null TLS section", "tls_server_config:", "users=0"},
      {"empty TLS section", "tls_server_config: {}", "users=0"},
      // Versions and preferences do not turn TLS on; they are checked all the same.
      {"TLS section without what turns it on",
       "tls_server_config: {min_version: TLS13, prefer_server_cipher_suites: false}", "users=0"},
      {"empty client_auth_type", "tls_server_config: {cert_file: '', client_auth_type: ''}",
       "users=0"},
      {"null users", "basic_auth_users:", "users=0"},
      {"no users", "basic_auth_users: {}", "users=0"},
      {"legacy RequireClientCert",
       "tls_server_config: {cert_file: c, key_file: k, client_auth_type: RequireClientCert}",
       "tls RequireAnyClientCert ca= TLS12-TLS13; users=0"},
      {"verifying against the system's roots",
       "tls_server_config: {cert_file: c, key_file: k, client_auth_type: VerifyClientCertIfGiven}",
       "tls VerifyClientCertIfGiven ca= TLS12-TLS13; users=0"},
      {"requiring and verifying against the system's roots",
       "tls_server_config: {cert_file: c, key_file: k, client_auth_type: "
       "RequireAndVerifyClientCert}",
       "tls RequireAndVerifyClientCert ca= TLS12-TLS13; users=0"},
      {"roots named to a client asked for a certificate",
       "tls_server_config: {cert_file: c, key_file: k, client_auth_type: RequestClientCert, "
       "client_ca_file: r}",
       "tls RequestClientCert ca=/w/r TLS12-TLS13; users=0"},
      {"roots named to a client required to send one",
       "tls_server_config: {cert_file: c, key_file: k, client_auth_type: RequireAnyClientCert, "
       "client_ca_file: r}",
       "tls RequireAnyClientCert ca=/w/r TLS12-TLS13; users=0"},
      {"max_version", "tls_server_config: {cert_file: c, key_file: k, max_version: TLS12}",
       "tls NoClientCert ca= TLS12-TLS12; users=0"},
      {"one version only",
       "tls_server_config: {cert_file: c, key_file: k, min_version: TLS13, max_version: TLS13}",
       "tls NoClientCert ca= TLS13-TLS13; users=0"},
      {"client's cipher order",
       "tls_server_config: {cert_file: c, key_file: k, prefer_server_cipher_suites: no}",
       "tls NoClientCert ca= TLS12-TLS13 client-order; users=0"},
      {"http2 off", "http_server_config: {http2: false}", "users=0 no-http2"},
      {"null http_server_config", "http_server_config:", "users=0"},
      {"every header the format allows",
       "http_server_config:\n"
       "  headers:\n"
       "    X-Frame-Options: deny\n"
       "    Strict-Transport-Security: max-age=31536000; includeSubDomains\n"
       "    X-Content-Type-Options: nosniff\n"
       "    X-XSS-Protection: 1\n"
       "    Content-Security-Policy: \"default-src 'self' *.test.example.net\"\n",
       "users=0 X-Frame-Options=\"deny\" Strict-Transport-Security=\"max-age=31536000; "
       "includeSubDomains\" X-Content-Type-Options=\"nosniff\" X-XSS-Protection=\"1\" "
       "Content-Security-Policy=\"default-src 'self' *.test.example.net\""},
      {"blank header left unset",
       "http_server_config: {headers: {X-Frame-Options: sameorigin, Content-Security-Policy: ''}}",
       "users=0 X-Frame-Options=\"sameorigin\""},
      {"rate limit", "rate_limit: {interval: 1s, burst: 10}", "users=0 limit=10/1000000000ns"},
      {"rate limit refusing all", "rate_limit: {interval: \"1s\", burst: 0}",
       "users=0 limit=0/1000000000ns"},
      {"interval in nanoseconds", "rate_limit: {interval: 1500, burst: 2}",
       "users=0 limit=2/1500ns"},
      {"no interval: no limit", "rate_limit: {interval: 0, burst: 0}", "users=0"},
      {"null rate_limit", "rate_limit:", "users=0"},
      {"negative interval", "rate_limit: {interval: -1s, burst: 1}",
       "users=0 limit=1/-1000000000ns"},
  };
  for (const Case& c : cases) {
    const auto config = DecodeWebConfig(c.text, "/w");
    // Stops at the first row that is refused and prints why, because settingsOf needs a decoded
    // value.
    ASSERT_TRUE(config) << c.name << ": " << config.error().message();
    EXPECT_EQ(settingsOf(*config), c.want) << c.name;
  }
}

// The inline PEM inputs, client_allowed_sans, cipher_suites and curve_preferences:
// what a file sets, or the one line that refuses it.
TEST(DecodeWebConfigTest, InlineMaterialAndTLSChoices) {
  // Go's names of the suites that may be configured, as a refusal lists them.
  const std::string kGoSuites =
      "TLS_RSA_WITH_AES_128_CBC_SHA, TLS_RSA_WITH_AES_256_CBC_SHA, "
      "TLS_RSA_WITH_AES_128_GCM_SHA256, TLS_RSA_WITH_AES_256_GCM_SHA384, TLS_AES_128_GCM_SHA256, "
      "TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256, "
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA, "
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA, "
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, "
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, "
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, "
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256)";
  const std::string pair = "tls_server_config:\n  cert_file: c\n  key_file: k\n";
  const std::string verified = pair + "  client_auth_type: RequireAndVerifyClientCert\n";
  // `check` defaults to null so that refused rows can leave it out. `refused` owns its text
  // because two rows append the long list of suites.
  struct Case {
    std::string_view name;
    std::string text;
    std::string refused;  // empty: loads, and `check` holds
    std::function<void(const TLSServerConfig&)> check = nullptr;
  } cases[] = {
      {"inline pair and roots",
       "tls_server_config:\n  cert: |\n    -----BEGIN CERTIFICATE-----\n    AAAA\n"
       "    -----END CERTIFICATE-----\n  key: \"KEY TEXT\"\n  client_ca: ROOTS\n"
       "  client_auth_type: VerifyClientCertIfGiven\n",
       "",
       [](const TLSServerConfig& tls) {
         // The "|" block scalar loses its indentation but keeps every line break, the last one
         // included, which matters for PEM text.
         EXPECT_EQ(tls.Cert, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
         EXPECT_EQ(tls.Key, "KEY TEXT");
         EXPECT_EQ(tls.ClientCA, "ROOTS");
         // The inline texts must not leak into the path fields, which would otherwise be opened as
         // files.
         EXPECT_TRUE(tls.CertFile.empty() && tls.KeyFile.empty() && tls.ClientCAFile.empty());
       }},
      {"file certificate, inline key", "tls_server_config: {cert_file: c, key: K}", "",
       [](const TLSServerConfig& tls) {
         // The two halves of a pair may come from different kinds of source. The path is resolved
         // against /w while the inline key stays "K" and is not turned into "/w/K".
         EXPECT_EQ(tls.CertFile, "/w/c");
         EXPECT_EQ(tls.Key, "K");
       }},
      {"choices",
       verified + "  client_ca_file: r\n  client_allowed_sans: [a.example, 10.0.0.1]\n"
                  "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, "
                  "TLS_AES_128_GCM_SHA256]\n  curve_preferences: [X25519, CurveP384]\n",
       "",
       [](const TLSServerConfig& tls) {
         EXPECT_EQ(tls.ClientAllowedSANs, (std::vector<std::string>{"a.example", "10.0.0.1"}));
         EXPECT_EQ(tls.CipherSuites,
                   (std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                             "TLS_AES_128_GCM_SHA256"}));
         // Order is part of the setting here, so the vectors are compared element by element:
         // X25519 is preferred to CurveP384.
         EXPECT_EQ(tls.CurvePreferences, (std::vector<std::string>{"X25519", "CurveP384"}));
       }},
      {"SANs with any certificate required",
       pair + "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: [a]\n", "",
       [](const TLSServerConfig& tls) { EXPECT_EQ(tls.ClientAllowedSANs.size(), 1u); }},
      {"empty lists of suites and curves are the defaults",
       pair + "  cipher_suites: []\n  curve_preferences:\n", "",
       [](const TLSServerConfig& tls) {
         // Both `[]` and a key without a value end as an empty list. That differs from
         // client_allowed_sans, where an empty list is refused instead of being read as no
         // restriction.
         EXPECT_TRUE(tls.CipherSuites.empty() && tls.CurvePreferences.empty());
       }},
      {"certificate twice", pair + "  cert: C\n",
       "tls_server_config: give cert_file or cert, not both"},
      {"key twice", pair + "  key: K\n", "tls_server_config: give key_file or key, not both"},
      {"roots twice", verified + "  client_ca_file: r\n  client_ca: R\n",
       "tls_server_config: give client_ca_file or client_ca, not both"},
      {"inline key without a certificate", "tls_server_config: {key: K}",
       "tls_server_config: cert_file is missing"},
      {"inline roots without verifying", pair + "  client_ca: R\n",
       "tls_server_config: client_ca is of no use with client_auth_type NoClientCert; use "
       "VerifyClientCertIfGiven or RequireAndVerifyClientCert"},
      {"key not text", "tls_server_config: {cert: C, key: [K]}", "line 1: key must be text"},
      {"SANs when a client may send no certificate",
       pair + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: r\n"
              "  client_allowed_sans: [a]\n",
       "tls_server_config: client_allowed_sans needs client_auth_type RequireAndVerifyClientCert "
       "or RequireAnyClientCert, not VerifyClientCertIfGiven"},
      {"SANs without client certificates", pair + "  client_allowed_sans: [a]\n",
       "tls_server_config: client_allowed_sans needs client_auth_type RequireAndVerifyClientCert "
       "or RequireAnyClientCert, not NoClientCert"},
      {"no SAN listed", verified + "  client_ca_file: r\n  client_allowed_sans: []\n",
       "line 6: client_allowed_sans lists no SAN; leave the key out to accept any client "
       "certificate"},
      {"SANs not a list", verified + "  client_allowed_sans: a\n",
       "line 5: client_allowed_sans must be a list"},
      {"SAN not text", verified + "  client_allowed_sans: [[a]]\n",
       "line 5: an entry of client_allowed_sans is not text"},
      {"unknown cipher suite",
       pair + "  cipher_suites:\n    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
              "    - TLS_RSA_WITH_3DES_EDE_CBC_SHA\n",
       "line 6: unknown cipher suite \"TLS_RSA_WITH_3DES_EDE_CBC_SHA\" in cipher_suites (one of " +
           kGoSuites},
      {"OpenSSL's name of a suite", pair + "  cipher_suites: [ECDHE-RSA-AES128-GCM-SHA256]\n",
       "line 4: unknown cipher suite \"ECDHE-RSA-AES128-GCM-SHA256\" in cipher_suites (one of " +
           kGoSuites},
      {"unknown curve", pair + "  curve_preferences: [X25519, P-256]\n",
       "line 4: unknown curve \"P-256\" in curve_preferences (one of CurveP256, CurveP384, "
       "CurveP521, X25519)"},
      {"curves not a list", pair + "  curve_preferences: X25519\n",
       "line 4: curve_preferences must be a list"},
  };
  for (const Case& c : cases) {
    const auto config = DecodeWebConfig(c.text, "/w");
    // An empty `refused` marks a row that must load, so such a row has to supply a `check`:
    // calling an empty std::function throws.
    if (c.refused.empty()) {
      ASSERT_TRUE(config) << c.name << ": " << config.error().message();
      c.check(*config->TLSServer);
    } else {
      ASSERT_FALSE(config) << c.name;
      EXPECT_EQ(config.error().message(), c.refused) << c.name;
    }
  }
}

// A refused key never shows its text, whatever else is wrong.
TEST(DecodeWebConfigTest, NoMessageShowsTheKey) {
  // Three different refusals with a key present: no certificate, the key given both inline and as
  // a file, and an unknown field.
  for (const std::string text : {"tls_server_config: {key: SECRET-KEY}",
                                 "tls_server_config: {cert: C, key: SECRET-KEY, key_file: k}",
                                 "tls_server_config: {cert: C, key: SECRET-KEY, nope: 1}"}) {
    const auto config = DecodeWebConfig(text, "/w");
    ASSERT_FALSE(config) << text;
    // Searches for just the first part of the key, so a message that quoted it cut short would be
    // caught too.
    EXPECT_EQ(config.error().message().find("SECRET"), std::string::npos) << text;
  }
}

// Shows that a failure to open comes back as an error in the result, with the path and the
// system's reason, before there is any text to decode.
TEST(LoadWebConfigTest, NamesTheFileThatCannotBeRead) {
  const auto config = LoadWebConfig("/nonexistent/web.yml");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "open /nonexistent/web.yml: No such file or directory");
}

}  // namespace
}  // namespace quellmark::config
