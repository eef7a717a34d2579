#include "config/web_config.h"

#include <gtest/gtest.h>

#include <string>

namespace quellmark::config {
namespace {

constexpr std::string_view kHash = "$2y$04$P/v3CEZSXj6Z0aUxN2FQDulOdOjXzJZjZBoM56zPVmhuyrPACERfa";

// Made by `htpasswd -nbBC 4 prometheus 's3cret pass'`.
const std::string kBcryptHtpasswd(kHash);
// A test vector of the bcrypt implementations: the password "U*U".
const std::string kBcryptVector = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

TEST(BcryptTest, IsBcryptHash) {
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
  for (const Case& c : cases) EXPECT_EQ(IsBcryptHash(c.hash), c.want) << c.hash;
}

TEST(DecodeWebConfigTest, ReadsEveryField) {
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
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_TRUE(config->TLSServer);
  EXPECT_EQ(config->TLSServer->CertFile, "/etc/quellmark/certs/server.crt");
  EXPECT_EQ(config->TLSServer->KeyFile, "/etc/keys/server.key");
  EXPECT_EQ(config->TLSServer->ClientCAFile, "/etc/ca.pem");
  EXPECT_EQ(config->TLSServer->ClientAuthType, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(config->TLSServer->MinVersion, TLSVersion::kTLS13);
  ASSERT_EQ(config->BasicAuthUsers.size(), 2u);
  EXPECT_EQ(config->BasicAuthUsers.at("prometheus"), kHash);
  EXPECT_EQ(config->BasicAuthUsers.at("alice"), kHash);
}

TEST(DecodeWebConfigTest, DefaultsAndEitherPartAlone) {
  const auto tls = DecodeWebConfig("tls_server_config: {cert_file: c, key_file: k}", "/w");
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ(tls->TLSServer->ClientAuthType, ClientAuth::kNoClientCert);
  EXPECT_EQ(tls->TLSServer->MinVersion, TLSVersion::kTLS12);
  EXPECT_TRUE(tls->BasicAuthUsers.empty());

  const auto auth = DecodeWebConfig("basic_auth_users: {u: '" + std::string(kHash) + "'}", "/w");
  ASSERT_TRUE(auth) << auth.error().message();
  EXPECT_FALSE(auth->TLSServer);
  EXPECT_EQ(auth->BasicAuthUsers.size(), 1u);
}

TEST(DecodeWebConfigTest, RefusesBrokenFiles) {
  const std::string hash(kHash);
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view want;
  } cases[] = {
      {"empty", "", "the file sets neither tls_server_config nor basic_auth_users"},
      {"empty mapping", "{}", "the file sets neither tls_server_config nor basic_auth_users"},
      {"syntax", "tls_server_config: [", "yaml: line 1: end of sequence flow not found"},
      {"not a mapping", "- a", "line 1: the file must be a mapping"},
      {"unknown top-level field", "basic_auth_user: {}",
       "line 1: unknown field \"basic_auth_user\" in the web configuration"},
      {"unknown TLS field", "tls_server_config:\n  cert_file: c\n  cipher_suites: [a]",
       "line 3: unknown field \"cipher_suites\" in tls_server_config"},
      {"field twice", "tls_server_config:\n  cert_file: c\n  cert_file: d",
       "line 3: field \"cert_file\" given twice in tls_server_config"},
      {"section twice", "tls_server_config: {}\ntls_server_config: {}",
       "line 2: field \"tls_server_config\" given twice in the web configuration"},
      {"TLS not a mapping", "tls_server_config: yes",
       "line 1: tls_server_config must be a mapping"},
      {"TLS empty", "tls_server_config:", "tls_server_config: cert_file is missing"},
      {"no key", "tls_server_config: {cert_file: c}", "tls_server_config: key_file is missing"},
      {"no certificate", "tls_server_config: {key_file: k}",
       "tls_server_config: cert_file is missing"},
      {"path not text", "tls_server_config: {cert_file: [c], key_file: k}",
       "line 1: cert_file must be text"},
      {"unknown client_auth_type",
       "tls_server_config: {cert_file: c, key_file: k, client_auth_type: RequireClientCert}",
       "line 1: unknown client_auth_type \"RequireClientCert\" (one of NoClientCert, "
       "RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, "
       "RequireAndVerifyClientCert)"},
      {"verifying without roots",
       "tls_server_config: {cert_file: c, key_file: k, client_auth_type: VerifyClientCertIfGiven}",
       "tls_server_config: client_auth_type VerifyClientCertIfGiven needs client_ca_file"},
      {"roots without verifying",
       "tls_server_config: {cert_file: c, key_file: k, client_ca_file: r}",
       "tls_server_config: client_ca_file is of no use with client_auth_type NoClientCert; use "
       "VerifyClientCertIfGiven or RequireAndVerifyClientCert"},
      {"unknown min_version", "tls_server_config: {cert_file: c, key_file: k, min_version: 1.2}",
       "line 1: unknown min_version \"1.2\" (one of TLS10, TLS11, TLS12, TLS13)"},
      {"no users", "basic_auth_users:",
       "basic_auth_users: no user is listed; leave the key out to serve without authentication"},
      {"users empty", "basic_auth_users: {}",
       "basic_auth_users: no user is listed; leave the key out to serve without authentication"},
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
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().message(), c.want) << c.name;
  }
}

TEST(LoadWebConfigTest, NamesTheFileThatCannotBeRead) {
  const auto config = LoadWebConfig("/nonexistent/web.yml");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "open /nonexistent/web.yml: No such file or directory");
}

}  // namespace
}  // namespace quellmark::config
