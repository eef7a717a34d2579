#include "config/web_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <tuple>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "config/tls_names.h"

namespace quellmark::config {
namespace {

constexpr std::size_t kBcryptLength = 60;
constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

constexpr std::array<std::pair<ClientAuth, std::string_view>, 5> kClientAuthNames{{
    {ClientAuth::kNoClientCert, "NoClientCert"},
    {ClientAuth::kRequestClientCert, "RequestClientCert"},
    {ClientAuth::kRequireAnyClientCert, "RequireAnyClientCert"},
    {ClientAuth::kVerifyClientCertIfGiven, "VerifyClientCertIfGiven"},
    {ClientAuth::kRequireAndVerifyClientCert, "RequireAndVerifyClientCert"},
}};

template <typename Value, std::size_t N>
std::string namesOf(const std::array<std::pair<Value, std::string_view>, N>& table) {
  std::string names;
  for (const auto& [value, name] : table) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

constexpr std::string_view kNoUsers =
    "basic_auth_users: no user is listed; leave the key out to serve without authentication";

// A web configuration lists a few files and users; this bound leaves room for
// thousands of users while a file of any size (or /dev/zero behind a symlink) can no
// longer take the start's memory.
constexpr std::size_t kWebConfigLimit = 4 << 20;

int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

std::unexpected<Error> failAt(const YAML::Node& node, std::string_view message) {
  return Fail(Sprintf("line %d: %s", lineOf(node), message));
}

// The pairs of a mapping, once each: a key given twice is an error, as is any key
// that `known` does not list.
template <std::size_t N>
Result<std::vector<std::pair<std::string, YAML::Node>>> fieldsOf(
    const YAML::Node& mapping, std::string_view section,
    const std::array<std::string_view, N>& known) {
  std::vector<std::pair<std::string, YAML::Node>> fields;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : mapping) {
    if (!entry.first.IsScalar()) {
      return failAt(entry.first, Sprintf("a key of %s is not text", section));
    }
    const std::string& key = entry.first.Scalar();
    if (std::ranges::find(known, key) == known.end()) {
      return failAt(entry.first, Sprintf("unknown field %q in %s", key, section));
    }
    if (!seen.insert(key).second) {
      return failAt(entry.first, Sprintf("field %q given twice in %s", key, section));
    }
    fields.emplace_back(key, entry.second);
  }
  return fields;
}

Result<std::string> textOf(const YAML::Node& node, std::string_view field) {
  if (!node.IsScalar()) return failAt(node, Sprintf("%s must be text", field));
  return node.Scalar();
}

// Relative to the folder of the file that names it.
std::string pathIn(std::string_view folder, const std::string& path) {
  if (path.empty() || path.starts_with('/')) return path;
  return (std::filesystem::path(folder) / path).lexically_normal().string();
}

// The list `field` of text, for the fields whose values are lists.
Result<std::vector<std::string>> textsOf(const YAML::Node& node, std::string_view field) {
  std::vector<std::string> texts;
  if (node.IsNull()) return texts;
  if (!node.IsSequence()) return failAt(node, Sprintf("%s must be a list", field));
  for (const auto& item : node) {
    if (!item.IsScalar()) return failAt(item, Sprintf("an entry of %s is not text", field));
    texts.push_back(item.Scalar());
  }
  return texts;
}

// The fields of tls_server_config that hold lists, each name checked against the
// ones the format knows.
Status decodeTLSList(const std::string& key, const YAML::Node& value, TLSServerConfig& tls) {
  auto texts = textsOf(value, key);
  if (!texts) return std::unexpected(texts.error());
  if (key == "client_allowed_sans") {
    // An empty list would refuse every client, or, read as Go reads a null, accept
    // any; neither is what a list of SANs asks for.
    if (texts->empty()) {
      return failAt(value,
                    "client_allowed_sans lists no SAN; leave the key out to accept any client "
                    "certificate");
    }
    tls.ClientAllowedSANs = std::move(*texts);
    return {};
  }
  const bool suites = key == "cipher_suites";
  std::size_t entry = 0;
  for (const std::string& name : *texts) {
    const bool known =
        suites ? OpenSSLCipherSuite(name).has_value() : OpenSSLGroup(name).has_value();
    if (!known) {
      return failAt(value.IsSequence() ? value[entry] : value,
                    Sprintf("unknown %s %q in %s (one of %s)", suites ? "cipher suite" : "curve",
                            name, key, suites ? CipherSuiteNames() : CurveNames()));
    }
    ++entry;
  }
  (suites ? tls.CipherSuites : tls.CurvePreferences) = std::move(*texts);
  return {};
}

// Each of the three PEM inputs is given as a file or inline, never both: the format's
// implementation would read the file and drop the text without a word, which may be
// the text that was meant.
Status checkInlinePEM(const TLSServerConfig& tls) {
  const std::array<std::tuple<bool, bool, std::string_view, std::string_view>, 3> pairs{{
      {!tls.CertFile.empty(), !tls.Cert.empty(), "cert_file", "cert"},
      {!tls.KeyFile.empty(), !tls.Key.empty(), "key_file", "key"},
      {!tls.ClientCAFile.empty(), !tls.ClientCA.empty(), "client_ca_file", "client_ca"},
  }};
  for (const auto& [file, text, file_key, text_key] : pairs) {
    if (file && text) {
      return Fail(Sprintf("tls_server_config: give %s or %s, not both", file_key, text_key));
    }
  }
  return {};
}

// client_ca and client_allowed_sans need a client_auth_type that uses them.
Status checkClientChecks(const TLSServerConfig& tls, bool verifies) {
  if (!verifies && !tls.ClientCA.empty()) {
    return Fail(
        Sprintf("tls_server_config: client_ca is of no use with client_auth_type %s; "
                "use VerifyClientCertIfGiven or RequireAndVerifyClientCert",
                ClientAuthName(tls.ClientAuthType)));
  }
  // As the format's implementation checks: the other types let a client in without a
  // certificate, leaving no SAN to match.
  if (!tls.ClientAllowedSANs.empty() && tls.ClientAuthType != ClientAuth::kRequireAnyClientCert &&
      tls.ClientAuthType != ClientAuth::kRequireAndVerifyClientCert) {
    return Fail(
        Sprintf("tls_server_config: client_allowed_sans needs client_auth_type "
                "RequireAndVerifyClientCert or RequireAnyClientCert, not %s",
                ClientAuthName(tls.ClientAuthType)));
  }
  return {};
}

Result<TLSServerConfig> decodeTLS(const YAML::Node& node, std::string_view folder) {
  TLSServerConfig tls;
  if (node.IsNull()) return Fail("tls_server_config: cert_file is missing");
  if (!node.IsMap()) return failAt(node, "tls_server_config must be a mapping");
  static constexpr std::array<std::string_view, 11> kFields{
      "cert_file", "key_file",  "client_auth_type",    "client_ca_file", "min_version",      "cert",
      "key",       "client_ca", "client_allowed_sans", "cipher_suites",  "curve_preferences"};
  auto fields = fieldsOf(node, "tls_server_config", kFields);
  if (!fields) return std::unexpected(fields.error());
  for (const auto& [key, value] : *fields) {
    if (key == "client_allowed_sans" || key == "cipher_suites" || key == "curve_preferences") {
      if (auto listed = decodeTLSList(key, value, tls); !listed) {
        return std::unexpected(listed.error());
      }
      continue;
    }
    auto text = textOf(value, key);
    if (!text) return std::unexpected(text.error());
    if (key == "cert_file") {
      tls.CertFile = pathIn(folder, *text);
    } else if (key == "key_file") {
      tls.KeyFile = pathIn(folder, *text);
    } else if (key == "client_ca_file") {
      tls.ClientCAFile = pathIn(folder, *text);
    } else if (key == "cert") {
      tls.Cert = *text;
    } else if (key == "key") {
      tls.Key = *text;
    } else if (key == "client_ca") {
      tls.ClientCA = *text;
    } else if (key == "client_auth_type") {
      const auto found = std::ranges::find(kClientAuthNames, std::string_view(*text),
                                           &std::pair<ClientAuth, std::string_view>::second);
      if (found == kClientAuthNames.end()) {
        return failAt(value, Sprintf("unknown client_auth_type %q (one of %s)", *text,
                                     namesOf(kClientAuthNames)));
      }
      tls.ClientAuthType = found->first;
    } else if (key == "min_version") {
      const std::optional<TLSVersion> version = config::ParseTLSVersion(*text);
      if (!version) {
        return failAt(
            value, Sprintf("unknown min_version %q (one of %s)", *text, config::TLSVersionNames()));
      }
      tls.MinVersion = *version;
    }
  }

  if (auto inline_pem = checkInlinePEM(tls); !inline_pem) {
    return std::unexpected(inline_pem.error());
  }
  if (tls.CertFile.empty() && tls.Cert.empty()) {
    return Fail("tls_server_config: cert_file is missing");
  }
  if (tls.KeyFile.empty() && tls.Key.empty()) {
    return Fail("tls_server_config: key_file is missing");
  }
  const bool verifies = tls.ClientAuthType == ClientAuth::kVerifyClientCertIfGiven ||
                        tls.ClientAuthType == ClientAuth::kRequireAndVerifyClientCert;
  if (verifies && tls.ClientCAFile.empty() && tls.ClientCA.empty()) {
    return Fail(Sprintf("tls_server_config: client_auth_type %s needs client_ca_file",
                        ClientAuthName(tls.ClientAuthType)));
  }
  if (!verifies && !tls.ClientCAFile.empty()) {
    return Fail(
        Sprintf("tls_server_config: client_ca_file is of no use with client_auth_type %s; "
                "use VerifyClientCertIfGiven or RequireAndVerifyClientCert",
                ClientAuthName(tls.ClientAuthType)));
  }
  if (auto checks = checkClientChecks(tls, verifies); !checks) {
    return std::unexpected(checks.error());
  }
  return tls;
}

Result<std::map<std::string, std::string, std::less<>>> decodeUsers(const YAML::Node& node) {
  if (node.IsNull()) {
    return Fail(std::string(kNoUsers));
  }
  if (!node.IsMap()) return failAt(node, "basic_auth_users must be a mapping of users to hashes");
  std::map<std::string, std::string, std::less<>> users;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) return failAt(entry.first, "a user name is not text");
    const std::string& user = entry.first.Scalar();
    if (users.contains(user)) {
      return failAt(entry.first, Sprintf("user %q given twice in basic_auth_users", user));
    }
    // Basic credentials end the user name at the first colon.
    if (user.empty() || user.find(':') != std::string::npos) {
      return failAt(entry.first, Sprintf("user name %q is empty or holds a colon", user));
    }
    if (!entry.second.IsScalar() || !IsBcryptHash(entry.second.Scalar())) {
      return failAt(entry.second,
                    Sprintf("basic_auth_users: user %q: the password hash is not a bcrypt hash "
                            "(60 characters beginning with $2a$, $2b$ or $2y$)",
                            user));
    }
    users.emplace(user, entry.second.Scalar());
  }
  if (users.empty()) {
    return Fail(std::string(kNoUsers));
  }
  return users;
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != kBcryptLength) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  const std::string_view cost = hash.substr(4, 2);
  if (!(cost[0] >= '0' && cost[0] <= '3' && cost[1] >= '0' && cost[1] <= '9')) return false;
  const int rounds = (cost[0] - '0') * 10 + (cost[1] - '0');
  if (rounds < 4 || rounds > 31 || hash[6] != '$') return false;
  return hash.substr(7).find_first_not_of(kBcryptAlphabet) == std::string_view::npos;
}

std::string_view ClientAuthName(ClientAuth type) {
  for (const auto& [value, name] : kClientAuthNames) {
    if (value == type) return name;
  }
  return "";
}

Result<WebConfig> DecodeWebConfig(std::string_view text, std::string_view folder) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(Sprintf("yaml: %s", e.msg));
    return Fail(Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
  // Naming a file that sets nothing is taken for a mistake rather than for a wish to
  // serve without protection.
  if (root.IsNull()) return Fail("the file sets neither tls_server_config nor basic_auth_users");
  if (!root.IsMap()) return failAt(root, "the file must be a mapping");

  static constexpr std::array<std::string_view, 2> kFields{"tls_server_config", "basic_auth_users"};
  auto fields = fieldsOf(root, "the web configuration", kFields);
  if (!fields) return std::unexpected(fields.error());
  if (fields->empty()) {
    return Fail("the file sets neither tls_server_config nor basic_auth_users");
  }
  WebConfig config;
  for (const auto& [key, value] : *fields) {
    if (key == "tls_server_config") {
      auto tls = decodeTLS(value, folder);
      if (!tls) return std::unexpected(tls.error());
      config.TLSServer = std::move(*tls);
    } else {
      auto users = decodeUsers(value);
      if (!users) return std::unexpected(users.error());
      config.BasicAuthUsers = std::move(*users);
    }
  }
  return config;
}

Result<WebConfig> LoadWebConfig(const std::string& path) {
  const auto text = ReadRegularFile(path, kWebConfigLimit);
  if (!text) return std::unexpected(text.error());
  return DecodeWebConfig(*text, std::filesystem::path(path).parent_path().string());
}

}  // namespace quellmark::config
